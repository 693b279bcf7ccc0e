#!/usr/bin/env python3
"""Writes the sample conferences of the demonstration into this folder.

bbs/ stands for drive C: of the BBS (QP_DRIVE_C): a CNAMES.@@@ conference list
and a few message bases with their indexes. SAMPLE.PKT is a message packet.
Run it again after changing it; the files it writes are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
LINE_END = b"\xe3"


def mbf(value):
    """A whole number as a 4-byte Microsoft Binary Format single."""
    if value == 0:
        return b"\0\0\0\0"
    sign = 0x80 if value < 0 else 0
    mag = abs(value)
    exp = mag.bit_length()  # value = 0.1xxx * 2^exp
    mantissa = (mag << (24 - exp)) if exp <= 24 else (mag >> (exp - 24))
    frac = mantissa & 0x7FFFFF
    return bytes([frac & 0xFF, (frac >> 8) & 0xFF, ((frac >> 16) & 0x7F) | sign, exp + 128])


def field(text, size):
    return text.encode("ascii")[:size].ljust(size, b" ")


def base_header(high, low, count):
    return mbf(high) + mbf(low) + mbf(count) + mbf(0) + b" " * 112


def message(number, ref, date, time, to, frm, subject, lines, echo=False, replied=False,
            status=b" "):
    text = b"".join(line.encode("ascii") + LINE_END for line in lines)
    if len(text) % 128:
        text += b" " * (128 - len(text) % 128)
    blocks = 1 + len(text) // 128
    header = (status + mbf(number) + mbf(ref) + bytes([blocks]) + field(date, 8) +
              field(time, 5) + field(to, 25) + mbf(0) + b"     " + (b"R" if replied else b" ") +
              field(frm, 25) + field(subject, 25) + b" " * 12 + b" " + (b"E" if echo else b" ") +
              b" " * 6)
    assert len(header) == 128
    return header + text


def write(path, data):
    full = os.path.join(HERE, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)


GENERAL = [
    message(101, 0, "12-18-91", "09:12", "ALL", "JANE ROE", "Welcome to the network",
            ["Welcome to the General conference.", "",
             "Mail now travels between the hub and its nodes every night."], echo=True),
    message(102, 101, "12-18-91", "11:40", "JANE ROE", "JOHN DOE", "Re: Welcome to the network",
            ["Thanks Jane, the first packet arrived fine."], echo=True, replied=True),
    message(103, 0, "12-19-91", "08:05", "SYSOP", "MARY MAJOR", "Conference list",
            ["Could we get a Trading conference on this node too?", "Mary"], echo=True),
]
SUPPORT = [
    message(55, 0, "12-17-91", "20:31", "ALL", "SYSOP", "Modem settings",
            ["Hub callers: please use a 2400 BPS or faster modem.",
             "The hub answers from 02:00 to 04:00."]),
    message(56, 55, "12-17-91", "22:02", "SYSOP", "JOHN DOE", "Re: Modem settings",
            ["Mine connects at 9600 now."], replied=True),
    message(57, 0, "12-19-91", "07:44", "ALL", "SYSOP", "Event moved",
            ["Tonight's mail event starts at 02:30."]),
]
ECHO = [message(12, 0, "12-16-91", "18:00", "ALL", "SYSOP", "No index here",
                ["This base has no index file, so Update skips it."])]

write("bbs/PCB/GENERAL/MSGS", base_header(103, 101, 3) + b"".join(GENERAL))
write("bbs/PCB/GENERAL/MSGS.NDX", b"\0" * 1024)
write("bbs/PCB/SUPPORT/MSGS", base_header(57, 55, 3) + b"".join(SUPPORT))
write("bbs/PCB/SUPPORT/MSGS.NDX", b"\0" * 1024)
write("bbs/PCB/ECHO/MSGS", base_header(12, 12, 1) + b"".join(ECHO))

RECORD = 96
conferences = [("Main Board", ""), ("General", "C:\\PCB\\GENERAL\\MSGS"),
               ("Support", "C:\\PCB\\SUPPORT\\MSGS"), ("Echo", "C:\\PCB\\ECHO\\MSGS"),
               ("Trading", "C:\\PCB\\TRADING\\MSGS")]
cnames = struct.pack("<H", RECORD)
for name, path in conferences:
    record = field(name, 14) + b"\0" * 13 + path.encode("ascii").ljust(32, b"\0")
    cnames += record.ljust(RECORD, b"\0")
write("bbs/PCB/CNAMES.@@@", cnames)

packet = [
    message(1, 0, "12-19-91", "02:41", "ALL", "NODE07 SYSOP", "Hello from node 07",
            ["This message came in the node's packet.", "",
             "A line that runs on and on past the seventy-two characters that a dump line keeps",
             "-- NODE07"], echo=True),
    message(2, 0, "12-19-91", "02:42", "JANE ROE", "JOHN DOE", "Meeting",
            ["Jane,", "see you at the user group meeting on Saturday.", "John"]),
]
write("SAMPLE.PKT", b"".join(packet))


def pstring(text, room):
    data = text.encode("ascii")[:room]
    return bytes([len(data)]) + data.ljust(room, b"\0")


# NETMAIL.SYS of the hub after NODE07's call (only the Connect Id matters here).
control = (pstring("HUB01", 8) + pstring("NODE07", 15) + pstring("QP001234", 8) +
           struct.pack("<h", 120) + b"H" + struct.pack("<H", 9600) + pstring("(555)555-0107", 20) +
           pstring("TRUSTNO1", 80) + b"\0\0\0" + pstring("1.8", 5) + pstring("Z", 3) +
           pstring("ZIP", 3) + struct.pack("<HhHH", 0, 125, 0, 0))
write("NETMAIL.SYS", control.ljust(500, b"\0"))

config_lines = [
    ("VERSION 1.8", "Version Information"),
    ("Quillpost Sample Hub", "System Name"),
    ("00001", "Node Address"),
    ("Quillpost Sample Hub", "Message Tag Comment"),
    ("C:\\PCB", "BBS System Directory"),
    ("C:\\PCB\\CNAMES.@@@ /CNAMES", "Path and Name of Conference File"),
    ("1", "Com Port"),
    ("38400", "Maximum BPS open rate"),
    ("ATZ", "Modem Init String"),
    ("NO", "Echo Private Mail"),
    ("JANE ROE", "Sysop Name"),
    ("(555)555-0100", "Voice Phone Number"),
    ("(555)555-0101", "Data Phone Number"),
    ("1 Main Street", "Street Address"),
    ("Springfield", "City"),
    ("IL", "State"),
    ("62701", "ZipCode"),
    ("-6", "Greenwich Mean Time Factor"),
]
text = "".join(value.ljust(40) + " ; " + label + "\r\n" for value, label in config_lines)
text += "; Node List Comment (60 chars max!)\r\nQuillpost sample hub\r\n"
write("NETMAIL.CNF", text.encode("ascii"))
write("NODE07.NOD", b"TRUSTNO1\r\n")
write("NODE12.NOD", b"RAINBOW\r\n")
