#!/usr/bin/env python3
"""Every recording of an unchanged hub replays with 0 (run through replay_check.sh).

Records honest calls (accepted) and calls with a wrong password (rejected)
through a 2-line hunt group with an axlecall event on each line, optionally
optionally beside busy loops, then plays each recording back with
qpreplay against the same hub and counts the exit codes.
"""

import argparse
import glob
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_load import Hub, Modem  # noqa: E402


def busy_loop(until):
    while time.time() < until:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--samples", required=True)
    parser.add_argument("--calls", type=int, default=16)
    parser.add_argument("--load", type=int, default=0, help="this many busy loops beside")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qp-replay-")
    loaders = []
    try:
        recordings = os.path.join(work, "recordings")
        os.makedirs(recordings)
        hubs = [Hub(work, args.samples, args.bin, i + 1) for i in range(2)]
        modem = Modem(work, args.bin, hubs, ["--record", recordings, "--address-calls", "4",
                                               "--address-limit", "0/0"])
        for hub in hubs:
            hub.start()
        time.sleep(1.5)
        if args.load:
            until = time.time() + 3600
            for _ in range(args.load):
                p = multiprocessing.Process(target=busy_loop, args=(until,), daemon=True)
                p.start()
                loaders.append(p)
        target = "127.0.0.1:%d" % modem.port
        codes = {}
        for i in range(args.calls):
            password = "trustno1" if i % 4 != 3 else "wrong"
            env = dict(os.environ, QPNODE_PASSWORD=password)
            code = subprocess.call([os.path.join(args.bin, "qpnode"), target, "--id", "NODE07",
                                    "--archive", "ZIP", "--quiet"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            codes[code] = codes.get(code, 0) + 1
            time.sleep(1)
        time.sleep(2)
        files = sorted(glob.glob(os.path.join(recordings, "*.call")))
        replays = {}
        differences = []
        for path in files:
            # The recordings of this run stay apart from those the replays make.
            copy = os.path.join(work, os.path.basename(path))
            shutil.move(path, copy)
            replay = os.environ.get("QP_REPLAY", os.path.join(args.bin, "qpreplay"))
            r = subprocess.run([replay, copy, target],
                               capture_output=True, text=True)
            replays[r.returncode] = replays.get(r.returncode, 0) + 1
            if r.returncode != 0:
                differences.append(r.stdout.strip() + r.stderr.strip())
            time.sleep(1)
        for p in loaders:
            p.terminate()
        for hub in hubs:
            hub.stop()
        modem.stop()
        print("calls%s: qpnode exit codes %s; %d recordings; qpreplay exit codes %s" % (
            " beside %d busy loops" % args.load if args.load else "", dict(sorted(codes.items())), len(files),
            dict(sorted(replays.items()))))
        for d in differences:
            print("  " + d.replace("\n", "\n  "))
        return 0 if files and set(replays) == {0} else 1
    finally:
        for p in loaders:
            p.terminate()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
