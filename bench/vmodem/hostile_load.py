#!/usr/bin/env python3
"""Hostile load on a hub's front door (run through hostile_load.sh).

A 4-line hunt group (qpmodem with four lines, an axlecall event restarted on
each line as the mail event's batch file does) serves honest nodes (qpnode,
each from an address of its own through a small relay) while hostile callers
come at it: silent callers that connect and say nothing, slow callers that
send a byte without a CR every few seconds once answered, and a reconnect
flood (connect, close, again). Each scenario runs on a fresh modem and
reports: honest success (a node's mail session: accepted, redialling after
BUSY up to three times), the calls behind it, lines held by hostile callers
(mean and most, sampled every half second), bytes of call log and standard
error written a second, qpmodem's peak resident memory and its CPU share.
"""

import argparse
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HONEST_PASSWORD = "trustno1"
LINES = 4


class Modem:
    def __init__(self, work, bin_dir, hubs, options):
        self.log_path = os.path.join(work, "qpmodem.log")
        self.calls_path = os.path.join(work, "calls.jsonl")
        for path in (self.log_path, self.calls_path):
            if os.path.exists(path):
                os.remove(path)
        args = [os.path.join(bin_dir, "qpmodem"), "--listen", "127.0.0.1:0",
                "--call-log", self.calls_path] + options
        for hub in hubs:
            args += ["--line", hub.line]
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, stderr=self.log, stdout=subprocess.DEVNULL)
        self.port = 0
        for _ in range(200):
            text = open(self.log_path, errors="replace").read()
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", text)
            if m and all(os.path.exists(h.line) for h in hubs):
                self.port = int(m.group(1))
                break
            time.sleep(0.05)
        if not self.port:
            raise SystemExit("qpmodem did not start:\n" + open(self.log_path).read())

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def memory_kb(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def log_bytes(self):
        size = os.path.getsize(self.log_path)
        if os.path.exists(self.calls_path):
            size += os.path.getsize(self.calls_path)
        return size

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        self.log.close()


class Hub:
    """One line's mail event: axlecall restarted after every end."""

    def __init__(self, work, samples, bin_dir, index):
        self.dir = os.path.join(work, "hub%d" % index)
        os.makedirs(self.dir, exist_ok=True)
        for name in os.listdir(samples):
            if not name.endswith(".sh"):
                shutil.copy(os.path.join(samples, name), self.dir)
        self.sys_file = open(os.path.join(samples, "NETMAIL.SYS"), "rb").read()
        self.line = os.path.join(self.dir, "modem.line")
        self.bin_dir = bin_dir
        self.running = False
        self.proc = None

    def start(self):
        self.running = True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "QP_COM1": self.line}
        out = open(os.path.join(self.dir, "axlecall.out"), "ab")
        while self.running:
            # A fresh control record each run, as the event's batch file makes.
            with open(os.path.join(self.dir, "NETMAIL.SYS"), "wb") as f:
                f.write(self.sys_file)
            self.proc = subprocess.Popen([os.path.join(self.bin_dir, "axlecall"), "1"],
                                         cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=out)
            self.proc.wait()
            if self.running:
                time.sleep(0.05)

    def stop(self):
        self.running = False
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
        self.thread.join(timeout=30)


def pump(a, b):
    """Copies both ways until either side closes; the first bytes from b."""
    first = b""
    socks = [a, b]
    try:
        while True:
            ready, _, _ = select.select(socks, [], [], 120)
            if not ready:
                break
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return first
                if s is b and len(first) < 64:
                    first += data
                (b if s is a else a).sendall(data)
    except OSError:
        pass
    return first


class HonestNode:
    """A node calling from its own address: qpnode through a relay."""

    def __init__(self, index, modem_port, bin_dir, work, stats, lock):
        self.source = "127.0.1.%d" % (index + 1)
        self.modem_port = modem_port
        self.bin_dir = bin_dir
        self.work = work
        self.stats = stats
        self.lock = lock
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.running = True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def relay_once(self, result):
        conn, _ = self.listener.accept()
        out = socket.socket()
        out.bind((self.source, 0))
        try:
            out.connect(("127.0.0.1", self.modem_port))
            first = pump(conn, out)
            result["busy"] = first.startswith(b"BUSY")
        except OSError:
            result["busy"] = False
        finally:
            conn.close()
            out.close()

    def call(self):
        result = {}
        relay = threading.Thread(target=self.relay_once, args=(result,))
        relay.start()
        env = dict(os.environ, QPNODE_PASSWORD=HONEST_PASSWORD)
        code = subprocess.call(
            [os.path.join(self.bin_dir, "qpnode"),
             "127.0.0.1:%d" % self.listener.getsockname()[1], "--id", "NODE07",
             "--archive", "ZIP", "--quiet"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
        relay.join(timeout=10)
        return code, result.get("busy", False)

    def loop(self):
        rng = random.Random(hash(self.source))
        while self.running:
            accepted = False
            for attempt in range(4):
                code, busy = self.call()
                with self.lock:
                    self.stats["calls"] += 1
                    self.stats["busy"] += busy
                if code == 0:
                    accepted = True
                    break
                if not busy or not self.running:
                    break
                time.sleep(5)  # a node redials after BUSY
            with self.lock:
                if self.running or accepted:
                    self.stats["sessions"] += 1
                    self.stats["accepted"] += accepted
            # A pause between sessions keeps a node inside the address limit
            # (6 calls a minute) that its calls count towards.
            time.sleep(rng.uniform(4.0, 8.0))

    def stop(self):
        self.running = False


class HostileCaller:
    """Connects from `source` again and again; silent, or slow once answered."""

    def __init__(self, source, port, slow, held):
        self.source = source
        self.port = port
        self.slow = slow
        self.held = held
        self.running = True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        key = object()
        while self.running:
            s = socket.socket()
            try:
                s.bind((self.source, 0))
                s.connect(("127.0.0.1", self.port))
            except OSError:
                s.close()
                time.sleep(0.2)
                continue
            got = b""
            holding = True
            self.held[key] = time.time()
            last_send = 0.0
            while self.running:
                ready, _, _ = select.select([s], [], [], 0.5)
                if ready:
                    try:
                        data = s.recv(4096)
                    except OSError:
                        data = b""
                    if not data:
                        break
                    got += data
                    if got.startswith(b"BUSY"):
                        holding = False
                        self.held.pop(key, None)
                if self.slow and holding and got and time.time() - last_send >= 4:
                    try:
                        s.send(b"x")  # never a CR
                    except OSError:
                        break
                    last_send = time.time()
            self.held.pop(key, None)
            s.close()
            time.sleep(1 if not holding else 0.1)

    def stop(self):
        self.running = False


class Flood:
    """Reconnects from the given addresses as fast as it can."""

    def __init__(self, sources, port):
        self.sources = sources
        self.port = port
        self.running = True
        self.made = 0
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        i = 0
        while self.running:
            s = socket.socket()
            try:
                s.bind((self.sources[i % len(self.sources)], 0))
                s.connect(("127.0.0.1", self.port))
                self.made += 1
            except OSError:
                time.sleep(0.01)
            s.close()
            i += 1

    def stop(self):
        self.running = False


def scenario(name, args, hubs, work, bin_dir, hostile):
    modem = Modem(work, bin_dir, hubs, args.modem_options)
    for hub in hubs:
        hub.start()
    time.sleep(1.5)  # every event waits for a call
    stats = {"calls": 0, "busy": 0, "sessions": 0, "accepted": 0}
    lock = threading.Lock()
    held = {}
    attackers = []
    flood = None
    for kind, sources in hostile:
        if kind == "flood":
            flood = Flood(sources, modem.port)
            attackers.append(flood)
        else:
            for source in sources:
                attackers.append(HostileCaller(source, modem.port, kind == "slow", held))
    time.sleep(0.5)
    nodes = [HonestNode(i, modem.port, bin_dir, work, stats, lock) for i in range(args.honest)]
    start = time.time()
    log_before = modem.log_bytes()
    cpu_before = modem.cpu_seconds()
    samples = []
    while time.time() - start < args.seconds:
        time.sleep(0.5)
        # Held: connected for a quarter of a second without the busy text.
        now = time.time()
        samples.append(min(LINES, sum(1 for t in list(held.values()) if now - t >= 0.25)))
    elapsed = time.time() - start
    cpu = modem.cpu_seconds() - cpu_before
    hwm = modem.memory_kb("VmHWM")
    for node in nodes:
        node.stop()
    for a in attackers:
        a.stop()
    for node in nodes:
        node.thread.join(timeout=200)
    for a in attackers:
        a.thread.join(timeout=10)
    for hub in hubs:
        hub.stop()
    modem.stop()  # writes the tallies of turned-away callers still open
    log_rate = (modem.log_bytes() - log_before) / elapsed
    sessions = max(1, stats["sessions"])
    print("%-28s honest %5.1f %% (%d of %d sessions, %d calls, %d BUSY); "
          "hostile lines held mean %.1f most %d; log %.0f B/s; qpmodem %.1f MB peak, "
          "%.1f %% CPU%s" % (
              name, 100.0 * stats["accepted"] / sessions, stats["accepted"], stats["sessions"],
              stats["calls"], stats["busy"], sum(samples) / max(1, len(samples)),
              max(samples or [0]), log_rate, hwm / 1024.0, 100.0 * cpu / elapsed,
              "; flood %d connections (%.0f/s)" % (flood.made, flood.made / elapsed)
              if flood else ""))
    sys.stdout.flush()
    return stats["accepted"] / sessions, log_rate, hwm


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--samples", required=True)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--honest", type=int, default=3)
    parser.add_argument("--only", default="")
    parser.add_argument("modem_options", nargs="*")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qp-hostile-")
    try:
        hubs = [Hub(work, args.samples, args.bin, i + 1) for i in range(LINES)]
        one = "127.0.0.66"
        several = ["127.0.0.%d" % (80 + i) for i in range(4)]
        flooders = ["127.0.0.%d" % (70 + i) for i in range(5)]
        scenarios = [
            ("honest alone", []),
            ("one address: 8 silent 4 slow", [("silent", [one] * 8), ("slow", [one] * 4)]),
            ("flood from 5 addresses", [("flood", flooders)]),
            ("one address and a flood", [("silent", [one] * 8), ("slow", [one] * 4),
                                         ("flood", flooders)]),
            ("4 addresses, 3 silent each", [("silent", several * 3)]),
        ]
        goals_met = True
        for name, hostile in scenarios:
            if args.only and args.only not in name:
                continue
            success, log_rate, hwm = scenario(name, args, hubs, work, args.bin, hostile)
            goal = not name.startswith("4 addresses")  # many addresses: --allow's job
            if goal and (success < 0.99 or log_rate > 10240 or hwm > 8192):
                goals_met = False
        print("goals (honest >= 99 %% against one address and a flood, log <= 10 KB/s, "
              "RSS <= 8 MB): %s" % ("met" if goals_met else "NOT met"))
        return 0 if goals_met else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
