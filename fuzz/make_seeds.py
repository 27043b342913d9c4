#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets in this folder (run once; the
seeds are committed). Each seed is a well-formed exchange that the target's
input format describes, so the fuzzer starts from the paths that succeed."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def mng(command, param=b"", ret=0, mark=0x58962156):
    h = bytearray(92)
    struct.pack_into("<I", h, 0, mark)
    struct.pack_into("<I", h, 68, command)
    struct.pack_into("<I", h, 72, ret)
    struct.pack_into("<I", h, 84, len(param))
    return bytes(h) + param


def bus(code, result=0, apwl=80, p_sts=0, seq=1, size=2060, station=b"FCS0101"):
    m = bytearray(size)
    struct.pack_into("<I", m, 0x00, seq)
    m[0x19] = p_sts
    struct.pack_into("<H", m, 0x1C, code)
    struct.pack_into("<H", m, 0x1E, apwl)
    if size >= 0x2C:
        struct.pack_into("<I", m, 0x28, result)
    if size >= 0x6C:
        m[0x38:0x38 + 3] = b"PJT"
        m[0x48:0x48 + len(station)] = station
        m[0x68] = 1
        m[0x69] = 1
        m[0x6A] = 1
        m[0x6B] = 1
    return bytes(m)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


status = struct.pack("<I", 0x00120004) + bytes(14)
answers = {
    0: mng(0x100, status), 1: mng(0x100, status), 2: mng(0x100, status), 3: mng(0x100, status),
    4: mng(0x101, struct.pack("<HH", 4, 0) + bytes(18)),
    5: mng(0x300, bytes(20) + struct.pack("<I", 0) + bytes(16)),
    6: mng(0x300, bytes(20) + struct.pack("<I", 2) + bytes(16)),
    7: b"",
}
for sel, answer in answers.items():
    write("export_answers", "export%d_whole" % sel, bytes([sel | 0x20, 255, 0]) + answer)
    write("export_answers", "export%d_split" % sel, bytes([sel | 0x20, 39, 1]) + answer + answer)
write("export_answers", "bad_mark", bytes([0, 255, 0]) + mng(0x100, status, mark=1))
write("export_answers", "oversize", bytes([5, 255, 2]) + mng(0x300)[:84] + struct.pack("<I", 1 << 20) + bytes(4))


def answer_event(message, recv_kind=1):
    return bytes([3 | (recv_kind << 3)]) + struct.pack(">H", len(message)) + message


write("bus_answers", "start_answer", bytes([0]) + answer_event(bus(0x0661)))
write("bus_answers", "stop_answer", bytes([1]) + answer_event(bus(0x0662, result=2)))
write("bus_answers", "skip_then_answer",
      bytes([0]) + answer_event(bus(0x0662)) + answer_event(bus(0x0661, p_sts=1)) +
      bytes([2]) + answer_event(bus(0x0661)))
write("bus_answers", "not_delivered", bytes([0]) + answer_event(bus(0x0661), recv_kind=2))
write("bus_answers", "read_errors", bytes([1, 1, 0, 1, 2]) + answer_event(bus(0x0662, size=44)))
write("bus_answers", "async", bytes([2, 1]))


def bus_item(message):
    return bytes([0]) + struct.pack(">H", len(message) - 32) + message


write("sim_requests", "status_frames",
      bytes([1]) + mng(0x100, bytes(18)) + bytes([1]) + mng(0x101, struct.pack("<H", 7) + bytes(20)))
start_param = struct.pack("<HH", 1, 0) + b"FCS0101".ljust(16, b"\0") + bytes(20)
stop_param = struct.pack("<HH", 2, 0) + b"FCS0101".ljust(16, b"\0") + bytes(20)
write("sim_requests", "start_stop_tcp",
      bytes([1]) + mng(0x300, stop_param) + bytes([1]) + mng(0x300, start_param))
write("sim_requests", "start_stop_bus", bus_item(bus(0x0662)) + bus_item(bus(0x0661)))
write("sim_requests", "mixed",
      bus_item(bus(0x0662, size=0x6C)) + bytes([1]) + mng(0x300, start_param) +
      bus_item(bus(0x0661, station=b"OTHER")))


def segments(*items):
    """capture_fuzz, mode 2: (from station, flags bits, step, payload) ..."""
    out = bytes([2])
    for station, control, step, payload in items:
        out += bytes([(1 if station else 0) | control]) + struct.pack(">hH", step, len(payload))
        out += payload
    return out


status_request = mng(0x100, bytes(18))
status_answer = mng(0x100, status)
write("capture", "status_in_segments",
      segments((False, 2, 0, b""), (True, 2, 0, b""), (False, 0, 0, status_request[:92]),
               (False, 0, 0, status_request[92:]), (True, 0, 0, status_answer[:40]),
               (True, 0, 0, status_answer[40:]), (False, 4, 0, b"")))
start = b"MYUCA.DLL".ljust(100, b"\0") + struct.pack("<IIII", 0x100, 4, 0, 0) + bytes(16)
block = b"MYUCA.DLL".ljust(100, b"\0") + struct.pack("<IIIIII", 0x100, 4, 0, 0, 7900, 0) + \
    b"DATA" + bytes(7896) + bytes(16)
data_frame = mng(0x211, block)
write("capture", "transfer_with_a_gap",
      segments((False, 2, 0, b""), (False, 0, 0, mng(0x210, start)), (True, 0, 0, mng(0x210, start)),
               (False, 0, 0, data_frame[:1448]), (False, 0, 1448, data_frame[2896:]),
               (True, 0, 0, mng(0x211, block[:124])), (False, 0, 0, mng(0x220, bytes(124)))))


def pcap_file(frames, link=1):
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, link)
    for i, frame in enumerate(frames):
        out += struct.pack("<IIII", 1700000000, i, len(frame), len(frame)) + frame
    return out


def ipv4_tcp(up, seq, flags, payload):
    src, dst = (bytes([127, 0, 0, 1]), bytes([127, 0, 0, 11]))
    if not up:
        src, dst = dst, src
    sport, dport = (40000, 20184) if up else (20184, 40000)
    tcp = struct.pack(">HHIIBBHHH", sport, dport, seq, 0, 5 << 4, flags, 65535, 0, 0)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 40 + len(payload), 0, 0, 64, 6, 0, src, dst)
    return ip + tcp + payload


write("capture", "pcap_status",
      bytes([0]) + pcap_file([bytes(12) + b"\x08\x00" + ipv4_tcp(True, 1, 0x18, status_request),
                              bytes(12) + b"\x08\x00" + ipv4_tcp(False, 1, 0x18, status_answer)]))
write("capture", "raw_links",
      bytes([1]) + bytes([2]) + struct.pack(">H", 40 + len(status_request)) +
      ipv4_tcp(True, 1, 0x18, status_request) +
      bytes([0]) + struct.pack(">H", 44 + len(status_answer)) + struct.pack("<I", 2) +
      ipv4_tcp(False, 1, 0x18, status_answer))
