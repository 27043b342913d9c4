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


# The plant file reader: plants as they are written in the tree and by its
# tools (the built-in plant, the manual page's examples, the Python
# fixture's writer, the benchmarks' ranges, keshctl's tests), and the input
# that once exhausted memory.
ROOT = os.path.dirname(HERE)


def source(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def man_blocks(path):
    """The .nf/.fi blocks of a manual page that are plant text."""
    text, blocks = source(path), []
    for part in text.split(".nf\n")[1:]:
        block = part.split(".fi\n")[0].replace("\\-", "-").replace("\\fI", "").replace("\\fR", "")
        if "[station" in block or "[[station" in block:
            blocks.append(block)
    return blocks


builtin = source("sim/plant/plant.cc").split('return R"(', 1)[1].split(')";', 1)[0]
write("plant_reader", "builtin_plant", builtin.encode())
blocks = man_blocks("sim/keshsim.1")
for i, block in enumerate(blocks):
    write("plant_reader", "manual_%d" % i, block.encode())
# The station table, its memory and a range, as one file.
write("plant_reader", "manual_all",
      ("\n".join(b for b in blocks if b.startswith("[[station]]")) + "\n" +
       "\n".join(b for b in blocks if b.startswith("[station.memory]")) + "\n" +
       "\n".join(b for b in blocks if b.startswith("[[station_range]]"))).encode())
write("plant_reader", "bench_range",
      b'[[station_range]]\ncount = 256\nname = "FCS{domain:02}{number:02}"\n'
      b'first_ip = "127.82.0.1"\n[station_range.memory]\ngenerated_items = 20\n')
write("plant_reader", "keshctl_tests",
      b'[[station]]\nproject = "PJT"\nname = "FCS0101"\ndomain = 1\nnumber = 1\n'
      b'ip = "127.70.44.1"\nmng_status = 4\nrunning = true\nsimulator = false\n\n'
      b'[[station]]\nproject = "PJT"\nname = "STALL01"\ndomain = 1\nnumber = 3\n'
      b'ip = "127.70.44.3"\nmng_status = 4\nrunning = true\nsimulator = false\n\n'
      b'faults = ["stall-after-header"]\n'
      b'[[station_range]]\ncount = 3\nname = "GEN{number:02}"\nfirst_ip = "127.70.43.110"\n')
try:
    import sys
    sys.path.insert(0, os.path.join(ROOT, "python"))
    from vrlkesh.keshsim import plant_to_toml
    write("plant_reader", "python_fixture", plant_to_toml({
        "station": [{"name": "FCS0101", "ip": "127.0.0.11", "faults": ["set-result=2"],
                     "common_files": ["COMMON1"],
                     "memory": {"item": [{"tag": "FIC100", "item": "PV", "block": "BDSET-1L",
                                          "index": [3, 0], "reads_per_s": 2}],
                                "program": [{"name": "UCAPRG01", "log": [
                                    {"func": 0x6008, "error": 0xE51A, "kind": 3, "count": 12,
                                     "time": 1714548600}]}]}}],
        "station_range": [{"count": 32, "name": "FCS{domain:02}{number:02}",
                           "first_ip": "127.0.1.1", "domain": 2}]}).encode())
except ImportError:
    pass  # the committed seed stays
write("plant_reader", "regress_range_memory_product",
      b'[[station_range]]\ncount = 4096\nname = "S{index}"\nfirst_ip = "127.1.0.1"\n'
      b'[station_range.memory]\ngenerated_items = 200000\n')


# keshctl's parsers: fields as users type them (its manual page and tests)
# and as station answers carry them, zero bytes between the fields; the
# first seven fields are -s, --project, --station, --ip, --domain, --number
# and --address.
def fields(*parts):
    return b"\0".join(p if isinstance(p, bytes) else p.encode() for p in parts)


write("keshctl_parsers", "station_by_name", fields("FCS0101", "", "", "", "", "", ""))
write("keshctl_parsers", "station_by_project", fields("OTHER/FCS0101", "", "", "", "", "", "0x0102"))
write("keshctl_parsers", "station_typo", fields("FCS0110", "", "", "", "", "", ""))
write("keshctl_parsers", "station_range", fields("GEN0264", "", "", "", "", "", ""))
write("keshctl_parsers", "station_options",
      fields("", "PJT", "FCS0101", "127.0.0.11", "1", "0x01", "261"))
write("keshctl_parsers", "codes", fields("0x20507005", "542142469", "-1", "20507005h", "0XE5FF"))
write("keshctl_parsers", "deadlines", fields("20", "0.5", "1e400", "nan", "604800", "0"))
write("keshctl_parsers", "statuses", fields("sleep", "monitoring", "offline-load", "online", "7"))
write("keshctl_parsers", "log_times",
      fields("24/05/01 16:30:00", "2024/05/01 16:40:00  ", " 99/12/31 23:59:59", "24/02/30 10:00:00"))
write("keshctl_parsers", "hex", fields("58 96 21 56", "0x00:0x01-02", "5896215600000000"))
write("keshctl_parsers", "library_texts",
      fields("SocketCommBase::Connect() error. CTimeOutSocket.Connect(127.0.0.11, 20184) = 10061",
             "WaitForReceiveFrame() = 542142466", b"\x83\x65\x83\x58\x83\x67 FCS0101"))


# The bus gateway: datagrams of the Windows driver as it really sends them,
# recorded with capture_traffic.py around tests/win32/against_keshsim.sh
# (the station calls and the driver's own checks under wine):
#   unshare -n fuzz/capture_traffic.py 127.61.0.1 gw.txt -- tests/win32/against_keshsim.sh ...
#   fuzz/make_seeds.py --gateway-capture gw.txt
# The recorded token becomes the fuzz target's, each session id the number
# of its open in the seed (1, 2, ...), each data port 1 (the target's data
# socket). Without a capture the committed seeds stay.
GATEWAY_TOKEN = bytes([0x50, 0x59, 0x58, 0x47, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x74, 0x6f,
                       0x6b, 0x65, 0x6e, 0x2d]) + bytes(range(16))


def gateway_seeds(capture):
    with open(capture) as f:
        rows = [line.split() for line in f if line.strip()]
    gateway = None
    for src, dst, data in rows:
        if bytes.fromhex(data)[4] in (1, 2):  # an open: the gateway is its destination
            gateway = dst
            break
    if gateway is None:
        sys.exit("no open in " + capture)
    # One conversation per Windows handle: its control socket's requests.
    conversations, answers_of = {}, {}
    for src, dst, data in rows:
        d = bytearray(bytes.fromhex(data))
        if dst == gateway and len(d) >= 64:
            conversations.setdefault(src, []).append(d)
        elif src == gateway and len(d) >= 32 and d[4] in (0x81, 0x82):
            answers_of.setdefault(dst, []).append(struct.unpack_from("<Q", d, 8)[0])

    def rewrite(handles):
        ids, out = {}, b""
        for n, port in enumerate(handles):
            for real in answers_of.get(port, []):
                ids.setdefault(real, len(ids) + 1)
        for n, port in enumerate(handles):
            for d in conversations[port]:
                d = bytearray(d)
                d[8:40] = GATEWAY_TOKEN
                sid = struct.unpack_from("<Q", d, 40)[0]
                if sid in ids:
                    struct.pack_into("<Q", d, 40, ids[sid])
                if d[4] in (1, 2):
                    struct.pack_into("<I", d, 56, 1)
                out += bytes([n & 1]) + struct.pack(">H", len(d)) + bytes(d)
        return out

    seen = set()
    handles = list(conversations)
    for i, port in enumerate(handles):
        ops = bytes(d[4] for d in conversations[port])
        if ops in seen:
            continue
        seen.add(ops)
        write("gateway_datagrams", "handle_%s" % ops.hex(), rewrite([port]))
    # Two handles at once, from the two sockets, and a longer stretch.
    write("gateway_datagrams", "two_handles", rewrite(handles[:2]))
    write("gateway_datagrams", "four_handles", rewrite(handles[:4]))


if __name__ == "__main__":
    import sys
    if len(sys.argv) == 3 and sys.argv[1] == "--gateway-capture":
        gateway_seeds(sys.argv[2])
