#!/usr/bin/env python3
"""Real management traffic, captured, and decoded by keshctl and by the dissector.

    capture_test.py KESHCTL KESHSIM DISSECTOR [unittest args]

keshsim (with --trace) and the library (through keshctl) do status reads and
changes, start and stop, a UCA send, a system send (a listing of the SIM
folder) with its deletion, a store cleaning, and meet keshsim's --fault
answers, while dumpcap captures the loopback interface. Then keshctl decode
--pcap and tshark with the dissector read the capture: every field is
compared between the two and with what the library sent, every verdict with
what the library returned, every trace line with keshsim's; a capture with a
segment taken out and one cut inside a frame are decoded as far as they go,
with the break marked.

The test runs in a network namespace of its own (it runs itself again under
unshare -n): dumpcap never sees the host's interfaces. Its loopback has a
1500-byte MTU and segmentation offload held to it, so that a data block
travels in several segments as on a real link. Exit 77 (skipped) without
root, namespaces or tshark.
"""
import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

KESHCTL = KESHSIM = DISSECTOR = None
SKIP = 77
MARK = 0x58962156
MNG_PORT = 20184
MARKER_PORT = 9  # discard: the markers that tell the capture runs and has all
INVALIDANSWER = 0x20507007
SOCKET = 0x20507002
STATUSMISMATCH = 0x20507010

# name, last byte of the address, faults
STATIONS = [
    ("FCS0101", 11, []),
    ("FCS0102", 12, ["bad-mark"]),
    ("FCS0103", 13, ["wrong-command"]),
    ("FCS0104", 14, ["short-answer"]),
    ("FCS0105", 15, ["return-failure"]),
    ("FCS0106", 16, ["status-mismatch"]),
    ("FCS0107", 17, ["oversize-param"]),
    ("FCS0108", 18, ["set-result=5", "station-result=7"]),
    ("FCS0109", 19, ["close-after-header"]),
    ("FCS0110", 20, ["split-header"]),
]


def ip(host):
    return "127.0.0.%d" % host


def station_ip(name):
    return next(ip(h) for n, h, _ in STATIONS if n == name)


def in_own_namespace():
    """Runs this file again in a network namespace of its own; returns only there."""
    if os.environ.get("KESH_CAPTURE_NETNS") == "1":
        return
    for tool in ("unshare", "ip", "dumpcap", "tshark", "editcap"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            sys.exit(SKIP)
    env = dict(os.environ, KESH_CAPTURE_NETNS="1")
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("skipped: no network namespace can be made here: %s" % probe.stderr.strip())
        sys.exit(SKIP)
    r = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                       env=env)
    sys.exit(r.returncode)


def wait_in_capture(path, token):
    """Sends `token` in datagrams until the capture file holds it."""
    deadline = time.monotonic() + 60
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        while time.monotonic() < deadline:
            s.sendto(token, ("127.0.0.1", MARKER_PORT))
            try:
                with open(path, "rb") as f:
                    if token in f.read():
                        return
            except FileNotFoundError:
                pass
            time.sleep(0.05)
    raise AssertionError("the capture did not take %r within 60 s" % token)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


def tshark_json(path, *extra):
    r = run(["tshark", "-2", "-X", "lua_script:" + DISSECTOR, "-r", path, "-T", "json",
             "--no-duplicate-keys", *extra])
    if r.returncode != 0:
        raise AssertionError("tshark: " + r.stderr)
    return json.loads(r.stdout or "[]")


def kesh_fields(obj, out):
    """Every kesh.* field below `obj`, one level of subtrees flattened."""
    if isinstance(obj, dict):
        for k, v in obj.items():
            if k.startswith("kesh.") and not isinstance(v, (dict, list)):
                out[k] = v
            elif isinstance(v, (dict, list)) and k != "kesh":
                kesh_fields(v, out)
    elif isinstance(obj, list):
        for v in obj:
            kesh_fields(v, out)
    return out


def tshark_pdus(packets):
    """frame number -> the dissector's PDUs in it, each a dict of its fields."""
    pdus = {}
    for p in packets:
        layers = p["_source"]["layers"]
        number = int(layers["frame"]["frame.number"])
        k = layers.get("kesh")
        if k is None:
            continue
        for one in (k if isinstance(k, list) else [k]):
            if "kesh.direction" in one:
                pdus.setdefault(number, []).append(kesh_fields(one, {}))
    return pdus


def experts(packets, number):
    for p in packets:
        layers = p["_source"]["layers"]
        if int(layers["frame"]["frame.number"]) == number:
            return json.dumps(layers.get("kesh", {}))
    return ""


def decode(path, *extra):
    r = run([KESHCTL, "decode", "--pcap", path, "--json-lines", *extra])
    if r.returncode != 0:
        raise AssertionError("keshctl decode: %s%s" % (r.stdout, r.stderr))
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    return {
        "exchanges": [j for j in lines if j["type"] == "exchange"],
        "breaks": [j for j in lines if j["type"] == "break"],
        "transfers": [j for j in lines if j["type"] == "transfer"],
        "summary": [j for j in lines if j["type"] == "summary"][0],
    }


def number(v):
    return int(v, 0) if isinstance(v, str) else v


class CaptureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kesh-capture-")
        try:
            cls.capture()
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("KESH_CAPTURE_KEEP"):  # for a look at the captures afterwards
            print("captures kept in " + cls.tmp)
            return
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def path(cls, *parts):
        return os.path.join(cls.tmp, *parts)

    @classmethod
    def capture(cls):
        # A link like a real one: segments of at most 1500 bytes.
        for args in (["link", "set", "lo", "up"], ["link", "set", "lo", "mtu", "1500"],
                     ["link", "set", "lo", "gso_max_size", "1500"]):
            r = run(["ip"] + args)
            if r.returncode != 0:
                raise AssertionError("ip %s: %s" % (" ".join(args), r.stderr))
        env = dict(os.environ, LC_ALL="C.UTF-8", KESHCTL_PLANT=cls.path("plant.toml"))
        for var, sub in (("VRL_LOG_DIR", "log"), ("PYX_BUS_DIR", "bus"), ("VRL_SIM_ROOT", "sim")):
            os.makedirs(cls.path(sub), mode=0o700)
            env[var] = cls.path(sub)
        cls.env = env
        with open(cls.path("plant.toml"), "w") as f:
            for number_, (name, host, faults) in enumerate(STATIONS, start=1):
                f.write('[[station]]\nproject = "PJT"\nname = "%s"\ndomain = 1\nnumber = %d\n'
                        'ip = "%s"\nmng_status = 4\nrunning = true\nfaults = [%s]\n\n'
                        % (name, number_, ip(host), ", ".join('"%s"' % x for x in faults)))
        proj = cls.path("proj")
        os.makedirs(os.path.join(proj, "MYUCA", "Release"))
        os.makedirs(os.path.join(proj, "SIM"))
        cls.files = {"MYUCA.DLL": os.urandom(20000), "SYS1.DAT": os.urandom(7900),
                     "SYS2.DAT": b"SYS2"}
        with open(os.path.join(proj, "MYUCA", "Release", "MYUCA.DLL"), "wb") as f:
            f.write(cls.files["MYUCA.DLL"])
        for name in ("SYS1.DAT", "SYS2.DAT"):
            with open(os.path.join(proj, "SIM", name), "wb") as f:
                f.write(cls.files[name])

        cls.pcapng = cls.path("mng.pcapng")
        dump = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f",
                                 "tcp port %d or udp port %d" % (MNG_PORT, MARKER_PORT),
                                 "-w", cls.pcapng], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        sim = None
        try:
            line = dump.stderr.readline()  # "Capturing on 'Loopback: lo'"
            if "Capturing on" not in line:
                raise AssertionError("dumpcap: " + line + dump.stderr.read())
            threading.Thread(target=dump.stderr.read, daemon=True).start()
            # The capture runs once a marker datagram is in its file.
            wait_in_capture(cls.pcapng, b"kesh-capture-start")
            sim = subprocess.Popen([KESHSIM, "-f", "--trace", "--no-bus", "-p",
                                    cls.path("plant.toml"), "-d", cls.path("data")],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                   text=True)
            cls.trace = []
            while True:
                line = sim.stdout.readline()
                if not line:
                    raise AssertionError("keshsim ended: " + sim.stderr.read())
                if line.startswith("keshsim ready"):
                    break
            reader = threading.Thread(target=lambda: cls.trace.extend(sim.stdout), daemon=True)
            reader.start()
            threading.Thread(target=sim.stderr.read, daemon=True).start()

            cls.steps = {}
            s = lambda name: ["-s", name]  # noqa: E731
            steps = [
                ("status-get", ["status", "get", "-k"] + s("FCS0101")),
                ("status-set-7", ["status", "set", "7"] + s("FCS0101")),
                ("status-set-4", ["status", "set", "4"] + s("FCS0101")),
                ("stop", ["stop", "--tcp"] + s("FCS0101")),
                ("start", ["start", "--tcp"] + s("FCS0101")),
                ("start-again", ["start", "--tcp"] + s("FCS0101")),
                ("send-uca", ["offline", "send-uca", "MYUCA", os.path.join(proj, "MYUCA")]
                 + s("FCS0101")),
                ("send-system", ["offline", "send-system", proj] + s("FCS0101")),
                ("delete-system", ["offline", "delete-system", proj] + s("FCS0101")),
                ("clean", ["offline", "clean"] + s("FCS0101")),
                ("stop-async", ["stop", "--tcp", "--async"] + s("FCS0101")),
                ("bad-mark", ["status", "get"] + s("FCS0102")),
                ("wrong-command", ["status", "get"] + s("FCS0103")),
                ("short-answer", ["status", "get"] + s("FCS0104")),
                ("return-failure", ["status", "get"] + s("FCS0105")),
                ("status-mismatch", ["status", "set", "7"] + s("FCS0106")),
                ("oversize-param", ["status", "get"] + s("FCS0107")),
                ("set-result", ["status", "set", "7"] + s("FCS0108")),
                ("station-result", ["start", "--tcp"] + s("FCS0108")),
                ("close-after-header", ["status", "get"] + s("FCS0109")),
                ("split-header", ["status", "get"] + s("FCS0110")),
            ]
            for name, args in steps:
                r = run([KESHCTL, "--json", "--deadline", "30"] + args, env=env)
                cls.steps[name] = (r.returncode, json.loads(r.stdout.splitlines()[-1]), r.stderr)
            sim.send_signal(signal.SIGTERM)
            sim.wait(timeout=30)
            reader.join(timeout=30)
            sim = None
            # Everything before the closing marker is in the file once it is.
            wait_in_capture(cls.pcapng, b"kesh-capture-end")
        finally:
            if sim is not None:
                sim.kill()
                sim.wait(timeout=30)
            # dumpcap writes what it has on SIGTERM; the frames went over
            # loopback before each keshctl returned.
            dump.send_signal(signal.SIGTERM)
            dump.wait(timeout=30)
        cls.pcap = cls.path("mng.pcap")
        r = run(["editcap", "-F", "pcap", cls.pcapng, cls.pcap])
        if r.returncode != 0:
            raise AssertionError("editcap: " + r.stderr)
        cls.decoded = decode(cls.pcapng)
        cls.packets = tshark_json(cls.pcapng)

    # --- helpers ------------------------------------------------------------

    def exchanges(self, station, keyword=None, decoded=None):
        decoded = decoded or self.decoded
        return [x for x in decoded["exchanges"]
                if x["station"] == "%s:%d" % (station_ip(station), MNG_PORT)
                and (keyword is None or x["keyword"] == keyword)]

    def step(self, name):
        rc, j, err = self.steps[name]
        return rc, j, err

    # --- the capture as keshctl reads it -------------------------------------

    def test_steps_ran_as_expected(self):
        for name in ("status-get", "status-set-7", "status-set-4", "stop", "start", "send-uca",
                     "send-system", "delete-system", "clean", "stop-async", "split-header"):
            rc, j, err = self.step(name)
            self.assertEqual((rc, j["result"]), (0, 0), "%s: %s %s" % (name, j, err))
        self.assertEqual(self.decoded["summary"]["connections"], len(self.decoded_connections()))

    def decoded_connections(self):
        return {(x["station"], x["client"]) for x in self.decoded["exchanges"]}

    def test_segments_are_reassembled(self):
        # The status request goes out as header and parameter in two sends;
        # a data block spans several segments.
        req = self.exchanges("FCS0101", "status")[0]["request"]
        self.assertLess(req["packets"][0], req["packets"][1])
        data = [x["request"] for x in self.exchanges("FCS0101", "file-data")]
        self.assertTrue(data)
        self.assertTrue(all(d["packets"][1] - d["packets"][0] >= 3 for d in data), data[0])
        # The dissector shows each of them in the packet that completes it.
        pdus = tshark_pdus(self.packets)
        for frame in [req] + data:
            self.assertIn(frame["packets"][1], pdus)

    def test_trace_lines_are_keshsims(self):
        r = run([KESHCTL, "decode", "--pcap", self.pcapng])
        self.assertEqual(r.returncode, 0, r.stderr)
        station = "%s:%d <- " % (station_ip("FCS0101"), MNG_PORT)
        decoded, keep = [], False
        for line in r.stdout.splitlines():
            if line.startswith("summary of"):
                break
            head = line.split(" ", 1)
            if head[0][:1].isdigit() and len(head) == 2 and head[1].startswith(station):
                decoded.append(head[1])  # without its time
                keep = True
            elif line.startswith("    ") and keep:
                decoded.append(line)
            else:
                keep = False
        traced, keep = [], False
        for line in "".join(self.trace).splitlines():
            if line.startswith(station):
                traced.append(line)
                keep = True
            elif line.startswith("    ") and keep:
                traced.append(line)
            else:
                keep = False
        self.assertGreater(len(traced), 100)
        self.assertEqual(decoded, traced)

    def test_what_the_library_sent(self):
        sets = self.exchanges("FCS0101", "set-status")
        # The two changes asked for, then the offline-load brackets.
        self.assertEqual([x["request"]["fields"]["set.status"] for x in sets[:2]], [7, 4])
        for x in sets:
            self.assertEqual(x["request"]["header"]["dst_addr"], station_ip("FCS0101"))
            self.assertEqual(x["request"]["header"]["mark"], MARK)
            self.assertEqual(x["answer"]["fields"]["set.status"], x["request"]["fields"]["set.status"])
        starts = self.exchanges("FCS0101", "start-stop")
        self.assertEqual([(x["request"]["fields"]["station.requested"],
                           x["request"]["header"]["noreply"]) for x in starts],
                         [(2, 0), (1, 0), (1, 0), (2, 1)])
        self.assertTrue(all(x["request"]["fields"]["station.name"] == "FCS0101" for x in starts))
        self.assertEqual(starts[2]["result"], 1)  # running already: the station's own result
        self.assertEqual(starts[2]["result_name"], "running-already")
        self.assertIsNone(starts[3]["answer"])
        self.assertFalse(starts[3]["answer_expected"] or starts[3]["failed"])

        transfers = {t["name"]: t for t in self.decoded["transfers"]}
        self.assertEqual(sorted(transfers), ["MYUCA.DLL", "SYS1.DAT", "SYS2.DAT"])
        for name, data in self.files.items():
            t = transfers[name]
            self.assertEqual((t["state"], t["whole"], t["size"], t["data_bytes"], t["sha256"]),
                             ("complete", True, len(data), len(data),
                              hashlib.sha256(data).hexdigest()), t)
            self.assertEqual(t["kind_name"],
                             "VRL_KESH_UCA_FILE" if name.endswith("DLL") else "VRL_KESH_WEXC_FILE")
            self.assertEqual(t["blocks"], len(data) // 7900 + 1)
        deletes = [x["request"]["fields"] for x in self.exchanges("FCS0101", "file-delete")]
        self.assertEqual([(d["file.kind"], d["file.name"]) for d in deletes[:2]],
                         [(0x102, "SYS1.DAT"), (0x102, "SYS2.DAT")])
        # The cleaning: every store, each with an empty name.
        self.assertEqual(sorted((d["file.kind"], d["file.name"]) for d in deletes[2:]),
                         [(0x100, ""), (0x101, ""), (0x102, "")])
        summary = {s["station"]: s["commands"] for s in self.decoded["summary"]["stations"]}
        mine = summary["%s:%d" % (station_ip("FCS0101"), MNG_PORT)]
        self.assertEqual(mine["file-data"]["exchanges"], 3 + 2 + 1)
        self.assertEqual(mine["start-stop"]["failed"], 1)

    def test_verdicts_are_what_the_library_returned(self):
        expected = {
            "bad-mark": ("FCS0102", "status", INVALIDANSWER, "Invalid frame(header mark)."),
            "wrong-command": ("FCS0103", "status", INVALIDANSWER, "Invalid frame(command id)."),
            "short-answer": ("FCS0104", "status", INVALIDANSWER, "answer parameter too short"),
            "return-failure": ("FCS0105", "status", INVALIDANSWER, "u32Return is not SUCCEED"),
            "status-mismatch": ("FCS0106", "set-status", STATUSMISMATCH, "the status in force"),
            "oversize-param": ("FCS0107", "status", INVALIDANSWER,
                               "Invalid frame(parameter size)."),
            "set-result": ("FCS0108", "set-status", 5, None),
            "station-result": ("FCS0108", "start-stop", 7, None),
            "close-after-header": ("FCS0109", "status", SOCKET, None),
            "start-again": ("FCS0101", None, 1, None),
        }
        pdus = tshark_pdus(self.packets)
        for step, (station, keyword, code, problem) in expected.items():
            rc, j, err = self.step(step)
            self.assertEqual((rc, j["result"]), (1, code), "%s: %s %s" % (step, j, err))
            if keyword is None:
                continue
            xs = self.exchanges(station, keyword)
            self.assertEqual(len(xs), 1, (step, xs))
            x = xs[0]
            self.assertTrue(x["failed"], x)
            self.assertEqual(x["library_result"], code, (step, x))
            if problem:
                self.assertIn(problem, x["outcome"])
            answer = x["answer"]
            if answer is None or not answer["complete"]:
                continue  # the dissector shows only whole frames
            got = pdus[answer["packets"][1]][-1]
            self.assertEqual(number(got["kesh.library_result"]), code, (step, got))
            if problem:
                self.assertIn(problem.split(" (")[0], got["kesh.problem"])
        # The expert information on the frame the library refuses.
        bad = self.exchanges("FCS0102", "status")[0]["answer"]["packets"][1]
        self.assertIn("is not 0x58962156", experts(self.packets, bad))
        # Split into 40 and 52 bytes, the answer is still one frame.
        x = self.exchanges("FCS0110", "status")[0]
        self.assertFalse(x["failed"])
        self.assertLess(x["answer"]["packets"][0], x["answer"]["packets"][1])

    def compare_with_tshark(self, decoded, packets):
        pdus = tshark_pdus(packets)
        frames = []
        for x in decoded["exchanges"]:
            for side in ("request", "answer"):
                f = x[side]
                if f is not None and f["complete"]:
                    frames.append((f, x, side))
        frames.sort(key=lambda t: (t[0]["packets"][1], t[0]["offset"]))
        by_packet = {}
        for f, x, side in frames:
            by_packet.setdefault(f["packets"][1], []).append((f, x, side))
        compared = 0
        for packet, items in by_packet.items():
            got = pdus.get(packet, [])
            self.assertEqual(len(got), len(items), "packet %d: %s" % (packet, got))
            for (f, x, side), t in zip(items, got):
                self.assertEqual(t["kesh.direction"], side)
                for key, value in list(f["header"].items()) + list(f["fields"].items()):
                    self.assertIn("kesh." + key, t, (packet, key))
                    tv = t["kesh." + key]
                    self.assertEqual(number(tv) if isinstance(value, int) else tv, value,
                                     "packet %d field %s" % (packet, key))
                    compared += 1
                shown = {k[5:] for k in t if k[5:] in f["header"] or k[5:] in f["fields"]}
                self.assertEqual(shown, set(f["header"]) | set(f["fields"]))
                if side == "answer":
                    self.assertEqual(number(t["kesh.library_result"]), x["library_result"])
                    if "result" in x:
                        self.assertEqual(number(t["kesh.result"]), x["result"])
                        self.assertEqual(t.get("kesh.result_name"), x.get("result_name"))
                    if x["request"] is not None:
                        self.assertEqual(int(t["kesh.request_in"]), x["request"]["packets"][1])
        return compared

    def test_tshark_agrees_with_keshctl_field_by_field(self):
        self.assertGreater(self.compare_with_tshark(self.decoded, self.packets), 500)
        # The same capture as a pcap file.
        self.assertGreater(self.compare_with_tshark(decode(self.pcap), tshark_json(self.pcap)),
                           500)

    def test_filters_by_name(self):
        def count(flt):
            r = run(["tshark", "-X", "lua_script:" + DISSECTOR, "-r", self.pcapng, "-Y", flt])
            self.assertEqual(r.returncode, 0, r.stderr)
            return len(r.stdout.splitlines())
        status = [x for x in self.decoded["exchanges"] if x["keyword"] == "status"]
        frames = {f["packets"][1] for x in status for f in (x["request"], x["answer"])
                  if f is not None and f["complete"] and f["header"]["command"] == 0x100}
        self.assertEqual(count('kesh.command == "status"'), len(frames))
        failed = {x["answer"]["packets"][1] for x in self.decoded["exchanges"]
                  if x.get("result") not in (None, 0) and x["answer"]["complete"]}
        self.assertTrue(failed)
        self.assertEqual(count("kesh.result != 0"), len(failed))

    # --- captures with breaks ------------------------------------------------

    def test_a_lost_segment_is_marked_and_decoding_goes_on(self):
        block = self.exchanges("FCS0101", "file-data")[1]["request"]
        lost = block["packets"][0] + 1  # a segment inside the data block
        path = self.path("lost.pcapng")
        r = run(["editcap", self.pcapng, path, str(lost)])
        self.assertEqual(r.returncode, 0, r.stderr)
        d = decode(path)
        self.assertEqual(len(d["breaks"]), 1, d["breaks"])
        brk = d["breaks"][0]
        self.assertIn("not captured", brk["what"])
        self.assertIn("end the frame it cut", brk["what"])
        # Noticed at the next segment of the requests (renumbered), past an
        # acknowledgement or two.
        self.assertTrue(lost <= brk["packet"] <= lost + 2, (brk, lost))
        # Every exchange is still there; only the cut block is not whole.
        self.assertEqual(len(d["exchanges"]), len(self.decoded["exchanges"]))
        cut = [x for x in d["exchanges"] if not x["request"] or not x["request"]["complete"]]
        self.assertEqual(len(cut), 1)
        self.assertIn("not in the capture whole", cut[0]["outcome"])
        self.assertEqual(cut[0]["request"]["fields"]["data.buffernum"], 1)
        for a, b in zip(self.decoded["exchanges"], d["exchanges"]):
            if b is not cut[0]:
                self.assertEqual((a["keyword"], a["library_result"], a["outcome"]),
                                 (b["keyword"], b["library_result"], b["outcome"]))
                self.assertEqual(a["request"] and a["request"]["fields"],
                                 b["request"] and b["request"]["fields"])
        t = [t for t in d["transfers"] if t["name"] == "MYUCA.DLL"][0]
        self.assertEqual((t["state"], t["whole"]), ("incomplete", False))
        # The dissector marks the break and decodes what follows it.
        packets = tshark_json(path)
        self.assertIn("kesh.break", experts(packets, brk["packet"]))
        pdus = tshark_pdus(packets)
        self.assertEqual(sum(len(v) for v in pdus.values()),
                         sum(len(v) for v in tshark_pdus(self.packets).values()) - 1)

    def test_a_capture_cut_inside_a_frame_is_decoded_as_far_as_it_goes(self):
        block = self.exchanges("FCS0101", "file-data")[2]["request"]
        keep = block["packets"][0] + 1
        path = self.path("cut.pcapng")
        r = run(["editcap", "-r", self.pcapng, path, "1-%d" % keep])
        self.assertEqual(r.returncode, 0, r.stderr)
        d = decode(path)
        self.assertEqual([b["what"].split(" (")[0] for b in d["breaks"]],
                         ["the capture ends inside a frame"])
        last = d["exchanges"][-1]
        self.assertTrue(last["incomplete"] and not last["failed"], last)
        self.assertEqual(last["request"]["fields"]["data.buffernum"], 2)
        self.assertIn("the capture ends", last["outcome"])
        self.assertEqual(len(d["exchanges"]),
                         [x["request"] and x["request"]["packets"][1] for x in
                          self.decoded["exchanges"]].index(block["packets"][1]) + 1)
        t = [t for t in d["transfers"] if t["name"] == "MYUCA.DLL"][0]
        self.assertEqual((t["state"], t["data_bytes"]), ("unfinished", 2 * 7900))
        packets = tshark_json(path)
        self.assertIn("kesh.break", experts(packets, keep))
        # A file cut in the middle of a record: libpcap reads up to it.
        with open(self.pcap, "rb") as f:
            data = f.read()
        short = self.path("short.pcap")
        with open(short, "wb") as f:
            f.write(data[:len(data) // 2])
        d = decode(short)
        self.assertIn("ends early", d["summary"]["capture_cut"])
        self.assertGreater(len(d["exchanges"]), 3)

    def test_any_port_and_a_capture_of_its_own_making(self):
        # A status exchange on port 5000, the request's header and parameter
        # in two segments, written as a pcap file here.
        path = self.path("port5000.pcap")
        write_status_exchange(path, 5000)
        d = decode(path, "--port", "5000")
        self.assertEqual(len(d["exchanges"]), 1)
        x = d["exchanges"][0]
        self.assertEqual((x["keyword"], x["answer"]["fields"]["status.mng"],
                          x["answer"]["fields"]["status.key_code"], x["failed"]),
                         ("status", 4, 18, False))
        # Without --port it is found by the header its client sends first.
        self.assertEqual(len(decode(path)["exchanges"]), 1)
        packets = tshark_json(path, "-d", "tcp.port==5000,kesh")
        self.assertGreater(self.compare_with_tshark(d, packets), 20)
        self.assertEqual(tshark_pdus(tshark_json(path)), {})


def write_status_exchange(path, port):
    """A pcap file (Ethernet) of one connection: 0x100 request in two segments, its answer."""
    def header(command, size, ret=0, src=b"0.0.0.0", dst=b"10.1.2.3"):
        h = bytearray(92)
        struct.pack_into("<I", h, 0, MARK)
        h[28:28 + len(src)] = src
        h[48:48 + len(dst)] = dst
        struct.pack_into("<III", h, 68, command, ret, 0)
        struct.pack_into("<I", h, 84, size)
        return bytes(h)

    client, station = bytes([10, 1, 2, 4]), bytes([10, 1, 2, 3])
    segments = []  # (from client, seq, flags, payload)
    cseq, sseq = 1000, 5000
    segments.append((True, cseq, 0x02, b""))
    segments.append((False, sseq, 0x12, b""))
    cseq += 1
    sseq += 1
    for payload in (header(0x100, 18), bytes(18)):
        segments.append((True, cseq, 0x18, payload))
        cseq += len(payload)
    answer = header(0x100, 18, src=b"10.1.2.3", dst=b"0.0.0.0") + \
        struct.pack("<I", 18 << 16 | 4) + bytes(14)
    segments.append((False, sseq, 0x18, answer))
    sseq += len(answer)
    segments.append((True, cseq, 0x11, b""))
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, (up, seq, flags, payload) in enumerate(segments):
            src, dst = (client, station) if up else (station, client)
            sport, dport = (40000, port) if up else (port, 40000)
            tcp = struct.pack(">HHIIBBHHH", sport, dport, seq, 0, 5 << 4, flags, 65535, 0, 0)
            total = 20 + len(tcp) + len(payload)
            ipv4 = struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, i, 0, 64, 6, 0, src, dst)
            frame = bytes(12) + b"\x08\x00" + ipv4 + tcp + payload
            f.write(struct.pack("<IIII", 1700000000, i * 1000, len(frame), len(frame)))
            f.write(frame)


if __name__ == "__main__":
    in_own_namespace()
    KESHCTL, KESHSIM, DISSECTOR = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
