#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/<folder>/corpus/<name>/).

Inputs of targets that split their bytes with FuzzedDataProvider are laid out
as it reads them: strings from the front (a backslash followed by any other
character ends one, a doubled backslash is one backslash), numbers and flags
from the back, the first one read being the last byte.
Usage: fuzz/support/make_seeds.py [CRC_DIR]   (CRC.DAT and CRC.IX from crcgen)
"""
import os
import sys
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FUZZ = os.path.join(ROOT, "fuzz")


def put(folder, name, seed_name, data):
    d = os.path.join(FUZZ, folder, "corpus", name)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, seed_name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def sample(*parts):
    with open(os.path.join(ROOT, "samples", *parts), "rb") as f:
        return f.read()


class Fdp:
    """Builds an input for FuzzedDataProvider."""

    def __init__(self):
        self.front = b""
        self.back = []  # in the order they are read

    def string(self, data):
        self.front += data.replace(b"\\", b"\\\\") + b"\\x"
        return self

    def rest(self, data):
        self.front += data
        return self

    def number(self, value, nbytes):
        # Read from the end, most significant byte first.
        for i in reversed(range(nbytes)):
            self.back.append((value >> (8 * i)) & 0xFF)
        return self

    def bytes(self):
        return self.front + bytes(reversed(self.back))


def check_value(data):
    v = (~zlib.crc32(data)) & 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def packet(node_id, password, function=0, code=" "):
    data = ("00.00" + "17".ljust(10) + node_id.ljust(8) + password.ljust(12) + "  " +
            "Z".ljust(3) + "ZIP" + str(function).ljust(3) + code).ljust(69)
    return data + str(check_value(data.encode())).ljust(11)


def line_modem_script(telnet, *events):
    """A script of the line modem target: events as (code, *operands); a str
    or bytes operand is a text (its length byte first)."""
    out = bytes([telnet])
    for event in events:
        code, *operands = event if isinstance(event, tuple) else (event,)
        out += bytes([code])
        for o in operands:
            if isinstance(o, (str, bytes)):
                o = o.encode("latin-1") if isinstance(o, str) else o
                out += bytes([len(o)]) + o
            else:
                out += bytes([o])
    return out


def line_modem_seeds():
    # Events: 0 program text, 1 command (index), 2 DTR, 3 other frame, 4 ring,
    # 5 caller text, 6 caller leaves, 7 clock x50 ms, 8 clock x1 s,
    # 9 program reopens the line, 10 dial, 11 dialled side (accept / text).
    ata, ath, plus, s0_1, d2 = 0, 1, 5, 6, 11
    put("vmodem", "line_modem", "answer", line_modem_script(
        0, (2, 1), 4, (8, 3), (1, ata), (5, "hello"), (0, "LOGIN\r"), (8, 2), (1, plus),
        (8, 2), (1, ath), 6))
    put("vmodem", "line_modem", "auto_answer", line_modem_script(
        1, (2, 1), (1, s0_1), 4, (8, 10), (5, b"\xff\xfb\x01data"), 6, (8, 1)))
    put("vmodem", "line_modem", "dial", line_modem_script(
        0, (2, 1), (1, d2), 10, (7, 2), 11, (11, "remote", 0), (0, "to remote"), (2, 0)))
    put("vmodem", "line_modem", "unanswered", line_modem_script(0, 4, (8, 200), (8, 200)))
    put("vmodem", "line_modem", "reopened", line_modem_script(
        0, (2, 1), 4, 9, (1, ata), (3, 1, 3, 0), 6))


def main():
    crc_dir = sys.argv[1] if len(sys.argv) > 1 else None
    cnf = sample("axlecall", "NETMAIL.CNF")
    put("common", "config_line", "netmail_cnf", cnf)
    put("common", "config_line", "comments", "; c\r\n  A ; b\r\n\x1a after\r\n")
    put("common", "netmail_config", "hub", cnf)
    put("common", "netmail_config", "msgbase", sample("msgbase", "NETMAIL.CNF"))
    put("common", "system_control", "sample", sample("ctltools", "NETMAIL.SYS"))
    put("common", "system_control", "hub", sample("axlecall", "NETMAIL.SYS"))

    good = packet("NODE1", "SECRET")
    put("axlecall", "packet", "good", good)
    put("axlecall", "packet", "bad_check", good[:-11] + "12345".ljust(11))
    put("axlecall", "packet", "short", good[:40])
    put("axlecall", "range_list", "locks",
        Fdp().string(b"1-5;7,9-").string(b"\r\n1-3,10\r\n").rest(b"x\r\n7;2-4 / note\r\n").bytes())
    put("axlecall", "read_line", "lines",
        Fdp().number(1, 1).number(2, 1).number(300, 2).string(b"ENQ\r").number(1000, 2)
        .string(good.encode() + b"\r").number(50, 2).rest(b"EOT\r\0\nEOT\r").bytes())
    put("axlecall", "modem_lines", "results",
        Fdp().number(0, 1).number(0, 1).number(100, 2).string(b"ATA\r\nRING\r\n")
        .number(2000, 2).rest(b"CONNECT 2400/ARQ\r\n").bytes())
    put("axlecall", "modem_lines", "wait_connect",
        Fdp().number(0, 1).number(1, 1).number(100, 2).string(b"ATA\r")
        .number(2000, 2).rest(b"\r\nCONNECT 9600\r\n").bytes())
    answer = packet("HUB", "", 0, "0")
    put("axlecall", "handshake", "accepted",
        Fdp().string(b"SECRET\r\n").string(b"Z\r\nG\r\n").string(b"\r\n1-5\r\n")
        .number(0, 1).number(0, 2)
        .number(500, 2).string(b"ENQ\r")
        .number(1000, 2).string(good.encode() + b"\r")
        .number(1000, 2).string(b"EOT\rEOT\rEOT\r")
        .number(2000, 2).rest(b"ACK\r").bytes())
    put("axlecall", "handshake", "device_id",
        Fdp().string(b"SECRET\r\n").string(b"Z\r\n").string(b"")
        .number(0, 1).number(0, 2)
        .number(500, 2).string(b"ENQ\r")
        .number(1000, 2).rest(packet("AUX", "SECRET").encode() + b"\r").bytes())
    del answer

    cnames = sample("msgbase", "bbs", "PCB", "CNAMES.@@@")
    put("update", "conference_list", "cnames", Fdp().number(1, 1).number(5, 4).rest(cnames).bytes())
    confinfo = (bytes([7]) + b"GENERAL".ljust(19, b"\0") + bytes([9]) + b"C:\\PCB\\GEN").ljust(473, b"\0")
    put("update", "conference_list", "confinfo", Fdp().number(0, 1).number(1, 4).rest(confinfo * 2).bytes())
    put("update", "conference_list", "text",
        Fdp().number(2, 1).number(2, 4).rest(b"MAIN C:\\PCB\\MAIN\r\nSUPPORT  SUP\r\n\r\nX\r\n").bytes())
    msgs = sample("msgbase", "bbs", "PCB", "ECHO", "MSGS")
    put("update", "update_bases", "bases",
        Fdp().string(msgs[:512]).string(msgs[:128]).rest(msgs[:300]).bytes())

    pkt = sample("msgbase", "SAMPLE.PKT")
    put("peekpost", "peekpost", "packet", Fdp().number(0, 1).rest(pkt[:2048]).bytes())
    put("peekpost", "peekpost", "base_card", Fdp().number(1, 1).rest(msgs[:2048]).bytes())

    line_modem_seeds()

    if crc_dir:
        dat = open(os.path.join(crc_dir, "CRC.DAT"), "rb").read()
        ix = open(os.path.join(crc_dir, "CRC.IX"), "rb").read()
        for mode in range(3):
            put("keyedfile", "crc_database", "mode%d" % mode,
                Fdp().number(mode, 1).number(20, 1).number(0, 1).string(dat).rest(ix).bytes())
        put("keyedfile", "crc_database", "saved",
            Fdp().number(1, 1).number(20, 1).number(1, 1).string(dat[:300]).string(dat).rest(ix).bytes())


if __name__ == "__main__":
    main()
