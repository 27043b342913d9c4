#!/usr/bin/env python3
"""keshctl as a user runs it, against a keshsim of the test's own.

Each test class starts one keshsim in the foreground with its own plant
(addresses in 127.70.<class>.0/24), bus, log and simulator folders, and stops
it by its pid. Run one class per ctest entry:

    keshctl_cli_test.py KESHCTL KESHSIM FIXTURE_DLL [unittest args]
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import keshsim_process

KESHCTL = KESHSIM = FIXTURE_DLL = None
CALL_TIMEOUT = 60  # a bound on every keshctl run; none waits for the long time-outs
DEADLINE = "20"   # keshctl's own bound, so that a silent peer fails a test with exit 3


def missing_export(stderr):
    return "has no export" in stderr


MNG_HEADER = 92       # a management frame's header; its parameter's length at 84
MNG_PARAM_SIZE_AT = 84


def read_request(conn, timeout=20):
    """Reads one whole management request (header, then the parameter of the
    header's length) from a connection a test plays the station on, so that
    the test's close is an orderly one: input left unread would turn it into
    a reset. The request may come in any number of pieces."""
    conn.settimeout(timeout)

    def exactly(n):
        got = b""
        while len(got) < n:
            chunk = conn.recv(n - len(got))
            if not chunk:
                raise ConnectionError("the client closed after %d of %d bytes" % (len(got), n))
            got += chunk
        return got
    header = exactly(MNG_HEADER)
    size = int.from_bytes(header[MNG_PARAM_SIZE_AT:MNG_PARAM_SIZE_AT + 4], "little")
    return header + exactly(size)


class SimCase(unittest.TestCase):
    """One keshsim per class; `SUBNET` picks the class's addresses."""

    SUBNET = 0
    STATIONS = [("FCS0101", 1, 1, 4, True, False)]  # name, domain, number, status, running, simulator
    EXTRA = {}  # station name -> further TOML for it (sub-tables)

    @classmethod
    def ip(cls, host):
        return "127.70.%d.%d" % (cls.SUBNET, host)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="keshctl-test-")
        cls.plant = os.path.join(cls.tmp, "plant.toml")
        cls.env = dict(os.environ)
        for var, sub in (("VRL_LOG_DIR", "log"), ("PYX_BUS_DIR", "bus"), ("VRL_SIM_ROOT", "sim")):
            path = os.path.join(cls.tmp, sub)
            os.makedirs(path, mode=0o700)
            cls.env[var] = path
        cls.env["KESHCTL_PLANT"] = cls.plant
        cls.env["LC_ALL"] = "C.UTF-8"
        cls.data = os.path.join(cls.tmp, "data")
        # Another checkout on this machine may run the same tests: when the
        # class's addresses are taken, move to the next block of the range.
        base = cls.SUBNET
        try:
            for attempt in range(12):
                cls.SUBNET = base + 20 * attempt
                if cls.SUBNET > 255:
                    break
                if cls.start_sim():
                    return
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise
        shutil.rmtree(cls.tmp, ignore_errors=True)
        raise RuntimeError("keshsim did not get ready: %r" % (cls.sim_lines,))

    @classmethod
    def start_sim(cls):
        with open(cls.plant, "w") as f:
            for host, (name, dom, num, status, running, sim) in enumerate(cls.STATIONS, start=1):
                f.write('[[station]]\nproject = "PJT"\nname = "%s"\ndomain = %d\nnumber = %d\n'
                        'ip = "%s"\nmng_status = %d\nrunning = %s\nsimulator = %s\n\n'
                        % (name, dom, num, cls.ip(host), status, str(running).lower(),
                           str(sim).lower()))
                f.write(cls.EXTRA.get(name, ""))
        args = [KESHSIM, "-f", "-p", cls.plant]
        help_text = subprocess.run([KESHSIM, "--help"], capture_output=True, text=True).stdout
        if "--data-dir" in help_text:
            args += ["-d", cls.data]
        cls.sim, cls.sim_lines, ready = keshsim_process.start(args, cls.env)
        return ready

    @classmethod
    def tearDownClass(cls):
        keshsim_process.stop(cls.sim)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_ctl(self, *args, stdin=None, timeout=CALL_TIMEOUT):
        if "--deadline" not in args:
            args = ("--deadline", DEADLINE) + tuple(args)
        p = subprocess.run([KESHCTL, *args], capture_output=True, text=True, env=self.env,
                           input=stdin, timeout=timeout)
        return p.returncode, p.stdout, p.stderr

    def ok(self, *args):
        rc, out, err = self.run_ctl(*args)
        if rc == 1 and missing_export(err):
            self.skipTest(err.strip())
        self.assertEqual(rc, 0, "keshctl %s: %s%s" % (" ".join(args), out, err))
        return out

    def ok_json(self, *args):
        out = self.ok("--json", *args)
        lines = out.splitlines()
        self.assertEqual(len(lines), 1, out)
        j = json.loads(lines[0])
        self.assertTrue(j["ok"])
        self.assertEqual(j["result"], 0)
        return j

    def fails(self, name, *args):
        """A failing call: exit 1, the code's name on stderr, a JSON failure object."""
        rc, out, err = self.run_ctl(*args)
        if rc == 1 and missing_export(err):
            self.skipTest(err.strip())
        self.assertEqual(rc, 1, out + err)
        self.assertIn(name, err)
        rc, out, err = self.run_ctl("--json", *args)
        self.assertEqual(rc, 1)
        j = json.loads(out)
        self.assertFalse(j["ok"])
        self.assertEqual(j["name"], name)
        return j, err


class UsageTest(SimCase):
    SUBNET = 1

    def test_usage_errors_exit_2(self):
        for args in ([], ["status"], ["status", "get", "--bogus"], ["status", "get"],
                     ["offline", "send-uca", "P"], ["explain", "nonsense"],
                     ["status", "set", "nap", "-s", "FCS0101"], ["status", "get", "-s", "NOPE"],
                     ["decode", "123"], ["info", "access-count", "--address", "0x10000"]):
            rc, out, err = self.run_ctl(*args)
            self.assertEqual(rc, 2, "%s: %s%s" % (args, out, err))
            self.assertTrue(err.strip(), args)
        rc, out, err = self.run_ctl("status", "get", "-s", "NOPE")
        self.assertIn("PJT/FCS0101", err)  # says which stations there are

    def test_help_on_every_level(self):
        for args in (["--help"], ["status", "--help"], ["status", "get", "--help"],
                     ["offline", "send-uca", "--help"], ["info", "access-count", "--help"]):
            rc, out, _ = self.run_ctl(*args)
            self.assertEqual(rc, 0, args)
            self.assertIn("Usage", out)
        rc, out, _ = self.run_ctl("status", "get", "--help")
        self.assertIn("--lookup", out)
        self.assertIn("--ip", out)

    def test_explain_families(self):
        out = self.ok("explain", "0x20507005", "0x205070b7", "-1")
        self.assertIn("VRLERR_KESHCTRL_NODEST", out)
        self.assertIn("VRLERR_KESHCTRL_SYSTEM+183", out)
        self.assertIn("already exists", out)
        j = self.ok_json("explain", "542142477", "0x20000168")
        self.assertEqual([c["name"] for c in j["codes"]],
                         ["VRLERR_KESHCTRL_FILE", "VRLERR_COMMON_INVALIDNUMBER"])

    def test_decode_management_frame(self):
        header = bytearray(92)
        header[0:4] = (0x58962156).to_bytes(4, "little")
        header[48:58] = b"127.70.1.1"
        header[68:72] = (0x101).to_bytes(4, "little")
        header[84:88] = (22).to_bytes(4, "little")
        frame = bytes(header) + bytes([7, 0]) + bytes(20)
        j = self.ok_json("decode", frame.hex())
        fields = {f["name"]: f for f in j["fields"]}
        self.assertEqual(j["kind"], "management frame")
        self.assertEqual(fields["u32Command"]["note"], "set management status")
        self.assertEqual(fields["szDstAddr"]["value"], "127.70.1.1")
        rc, out, _ = self.run_ctl("decode", "-", stdin=" ".join("%02x" % b for b in frame) + "\n")
        self.assertEqual(rc, 0)
        self.assertIn("VRLKESHMNG_OFFLD_STATUS", out)


class StatusTest(SimCase):
    SUBNET = 2
    STATIONS = [("FCS0101", 1, 1, 4, True, False), ("FCS0102", 1, 2, 3, False, False)]

    def test_get_state_set(self):
        self.assertIn("management status 4 (monitoring)", self.ok("status", "get", "-s", "FCS0101"))
        j = self.ok_json("status", "get", "-k", "-s", "FCS0102")
        self.assertEqual((j["status"], j["status_name"], j["key_code"]), (3, "sleep", 0))
        self.assertEqual(j["station"]["ip"], self.ip(2))
        # By address options instead of the plant.
        j = self.ok_json("status", "state", "-k", "--ip", self.ip(1))
        self.assertEqual(j["state"], 2)
        self.ok("status", "set", "offline", "-s", "FCS0101")
        self.assertEqual(self.ok_json("status", "get", "-s", "FCS0101")["status"], 7)
        self.assertEqual(self.ok_json("status", "state", "-s", "FCS0101")["state"], 3)
        self.ok("status", "set", "4", "-s", "FCS0101")
        self.assertEqual(self.ok_json("status", "get", "-s", "FCS0101")["status"], 4)
        self.assertIn("ok", self.ok("status", "check"))

    def test_failure_names_the_code(self):
        j, err = self.fails("VRLERR_KESHCTRL_CONNECT", "status", "get", "--ip", self.ip(200))
        self.assertEqual(j["export"], "VRLGetKESHMngStatus")
        self.assertEqual(j["result_hex"], "0x20507001")
        self.assertIn("Connect", err)  # what the library recorded for the call
        # The library's own argument check: an empty IP address.
        self.fails("VRLERR_COMMON_INVALIDPARAM", "status", "set", "sleep", "--ip", "")

    def test_verbose_shows_the_library_log(self):
        rc, out, err = self.run_ctl("-v", "status", "get", "-s", "FCS0101")
        self.assertEqual(rc, 0, err)
        self.assertIn("Call VRLGetKESHMngStatus(PJT, FCS0101, %s, 1, 1, U16*)" % self.ip(1), err)
        self.assertIn("Finish VRLGetKESHMngStatus", err)
        self.assertNotIn("Call", out)

    def test_deadline_exits_3(self):
        # A peer that accepts and never answers: the export would wait 60 s.
        srv = socket.socket()
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((self.ip(201), 20184))
        srv.listen(4)
        try:
            start = time.monotonic()
            rc, out, err = self.run_ctl("--json", "--deadline", "0.5", "status", "get",
                                        "--ip", self.ip(201), timeout=20)
            took = time.monotonic() - start
            self.assertEqual(rc, 3, err)
            self.assertIn("deadline", err)
            j = json.loads(out)
            self.assertEqual((j["error"], j["command"]), ("deadline", "status get"))
            self.assertLess(took, 10)
        finally:
            srv.close()


class StartStopTest(SimCase):
    SUBNET = 3

    def test_over_tcp(self):
        j = self.ok_json("stop", "--tcp", "-s", "FCS0101")
        self.assertEqual((j["via"], j["waited"]), ("tcp", True))
        self.assertIn("started", self.ok("start", "--tcp", "-s", "FCS0101"))
        self.assertIn("request sent", self.ok("stop", "--tcp", "--no-wait", "-s", "FCS0101"))
        # The stop is on its way, not done: the station may take the start
        # below first ("running already") and the stop after it. Start until
        # a start finds it stopped, so that the next test meets it running.
        deadline = time.monotonic() + 30
        while True:
            rc, out, err = self.run_ctl("start", "--tcp", "-s", "FCS0101")
            if rc == 0 and "started" in out + err:
                break
            self.assertIn("running already", out + err)
            self.assertLess(time.monotonic(), deadline, "the no-wait stop never came")
            time.sleep(0.05)

    def test_over_the_bus(self):
        self.assertIn("stopped", self.ok("stop", "-s", "FCS0101"))
        self.assertIn("started", self.ok("start", "-s", "FCS0101"))
        self.ok("start", "--no-wait", "-s", "FCS0101")
        # Outside the documented 1..64: a usage error before any export runs.
        rc, out, err = self.run_ctl("--json", "start", "-s", "FCS0101", "--domain", "0")
        self.assertEqual(rc, 2, err)
        self.assertIn("--domain must be 1..64", err)
        self.assertEqual(json.loads(out)["error"], "usage")


class CustomTest(SimCase):
    SUBNET = 4

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.tmp)
        release = os.path.join(self.work, "dev", "MYPROG", "Release")
        os.makedirs(release)
        shutil.copy(FIXTURE_DLL, os.path.join(release, "MYPROG.dll"))
        with open(os.path.join(self.work, "dev", "MYPROG", "prog.c"), "w") as f:
            f.write("/* source */\n")

    def test_find_info_install(self):
        dev = os.path.join(self.work, "dev", "MYPROG")
        j = self.ok_json("custom", "find", dev, "MYPROG")
        self.assertTrue(j["path"].endswith("MYPROG/Release/MYPROG.dll"))
        self.assertEqual(j["size"], os.path.getsize(FIXTURE_DLL))
        j = self.ok_json("custom", "info", dev, "MYPROG")
        self.assertEqual(j["version"], "2.1.0.3")
        self.assertEqual(j["comment"], "テスト用のカスタムプログラム")
        out = self.ok("custom", "info", dev, "MYPROG")
        self.assertIn("テスト用のカスタムプログラム", out)
        dest = os.path.join(self.work, "project")
        os.makedirs(dest)
        self.ok("custom", "install", dev, "MYPROG", dest)
        self.assertTrue(os.path.isfile(os.path.join(dest, "MYPROG", "Release", "MYPROG.dll")))
        self.assertTrue(os.path.isfile(os.path.join(dest, "MYPROG", "prog.c")))

    def test_failures(self):
        dev = os.path.join(self.work, "dev", "MYPROG")
        self.fails("VRLERR_KESHCTRL_NOTFOUND", "custom", "info", dev, "OTHER")
        self.fails("VRLERR_KESHCTRL_NAMETOOLONG", "custom", "find", dev, "A" * 17)
        self.fails("VRLERR_KESHCTRL_COPYFAILED", "custom", "install", dev, "MYPROG",
                   os.path.join(self.work, "missing"))
        self.ok("custom", "mkdir", "-p", os.path.join(self.work, "a", "b"))
        self.assertTrue(os.path.isdir(os.path.join(self.work, "a", "b")))

    def test_non_utf8_locale_output(self):
        env = dict(self.env, LC_ALL="C")
        p = subprocess.run([KESHCTL, "--deadline", DEADLINE, "custom", "info", os.path.join(self.work, "dev", "MYPROG"), "MYPROG"],
                           capture_output=True, env=env, timeout=CALL_TIMEOUT)
        self.assertEqual(p.returncode, 0)
        p.stdout.decode("ascii")  # the C locale gets question marks, not raw bytes
        self.assertIn(b"?", p.stdout)


MEMORY = """
[station.memory]
[[station.memory.item]]
tag = "FIC100"
item = "PV"
block = "BDSET-1L"
reads = 1520
writes = 760
[[station.memory.item]]
tag = "TIC2001"
item = "DATA"
index = [3, 0]
block = "BDSET-2L"
reads = 96
read_errors = 1
[[station.memory.program]]
name = "UCAPRG01"
[[station.memory.program.log]]
func = 0x500D
error = 0xE5F7
kind = 3
reason = 2
count = 4
time = 1700000000
[[station.memory.program.log]]
func = 0x1234
error = 0xE566
kind = 2
reason = 5
count = 1
time = 1700000060

"""

DETAIL_E5F7 = "引数のポインタがNULL"  # unpadded in JSON


class InfoTest(SimCase):
    SUBNET = 5
    EXTRA = {"FCS0101": MEMORY}

    def test_kinds_and_columns(self):
        j = self.ok_json("info", "kinds")
        self.assertEqual([(k["id"], k["name"]) for k in j["kinds"]],
                         [(0, "KESH Other Station Data Access Count"),
                          (1, "KESH User Custom Block Error Log")])
        j = self.ok_json("info", "columns", "0")
        self.assertEqual([c["title"] for c in j["columns"]],
                         ["Data", "BDSET", "Read", "Read(Error)", "Write", "Write(Error)", "Total"])
        rc, _, err = self.run_ctl("info", "columns", "7")
        self.assertEqual(rc, 1)
        self.assertIn("VRLERR_COMMON_NOTSUPPORTED", err)

    def test_access_count_table(self):
        j = self.ok_json("info", "access-count", "-s", "FCS0101")
        self.assertEqual(j["address"], "0x0101")
        self.assertEqual(j["record_count"], 2)
        self.assertEqual(len(j["rows"]), 2)
        first, second = j["rows"]
        # Identifier keys, numbers as numbers, texts unpadded.
        self.assertEqual((first["data"], first["bdset"], first["read"], first["write"]),
                         ("FIC100.PV", "BDSET-1L", 1520, 760))
        self.assertEqual((second["data"], second["read_error"]), ("TIC2001.DATA[3]", 1))
        out = self.ok("info", "access-count", "--address", "0x0101")
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("Data"), out)
        # Aligned: every column title starts where its values do.
        self.assertEqual(lines[0].index("BDSET"), lines[1].index("BDSET-1L"))
        self.assertIn("2 records of station 0x0101", out)

    def test_station_without_answer(self):
        # Nothing answers at domain 9: the read fails, and what the library
        # printed about it is shown on standard error, not mixed into stdout.
        rc, out, err = self.run_ctl("info", "access-count", "--address", "0x0909")
        if missing_export(err):
            self.skipTest(err.strip())
        self.assertEqual(rc, 1, out + err)
        self.assertIn("VRLOpenKeshInf failed", err)
        self.assertEqual(out, "")


class ErrorLogTest(SimCase):
    SUBNET = 6
    EXTRA = {"FCS0101": MEMORY}

    def test_show_with_details(self):
        j = self.ok_json("errorlog", "show", "UCAPRG01", "-s", "FCS0101")
        self.assertEqual(j["entry_count"], 2)
        row = j["rows"][0]
        self.assertEqual((row["func_name"], row["error_code"], row["func_id"], row["reason"],
                          row["count"]), ("* UcaMeasTrk", 0xe5f7, "PERIODICAL", 2, 4))
        self.assertEqual(row["detail"], DETAIL_E5F7)
        row = j["rows"][1]
        self.assertEqual((row["func_name"], row["func_id"], row["reason"]), ("0x1234", "FINISH", "SLEEP"))
        out = self.ok("errorlog", "show", "UCAPRG01", "--address", "0x0101")
        self.assertIn("引数のポインタがNULL", out)
        self.assertIn("funcName", out.splitlines()[0])

    def test_detail_and_unknown_program(self):
        self.assertEqual(self.ok_json("errorlog", "detail", "0xe5f7")["detail"], DETAIL_E5F7)
        self.assertEqual(self.ok_json("errorlog", "detail", "0xe501")["detail"], "処理なし")
        j, err = self.fails("0x0000e5ff", "errorlog", "show", "NOSUCH", "-s", "FCS0101")
        self.assertEqual(j["result"], 0xE5FF)
        self.assertIn("does not know the program", err)


class OfflineTest(SimCase):
    SUBNET = 7

    def setUp(self):
        self.proj = tempfile.mkdtemp(dir=self.tmp)
        os.makedirs(os.path.join(self.proj, "MYUCA", "Release"))
        os.makedirs(os.path.join(self.proj, "SIM"))
        shutil.copy(FIXTURE_DLL, os.path.join(self.proj, "MYUCA", "Release", "MYUCA.DLL"))
        for name, size in (("SFDATA.L", 20000), ("SFDATA.A", 7900)):
            with open(os.path.join(self.proj, name), "wb") as f:
                f.write(os.urandom(size))
        for name in ("SYS1.DAT", "SYS2.DAT"):
            with open(os.path.join(self.proj, "SIM", name), "w") as f:
                f.write(name)
        self.store = os.path.join(self.data, "PJT", "FCS0101")

    def stored(self, kind, name):
        with open(os.path.join(self.store, kind, name), "rb") as f:
            return f.read()

    def local(self, *path):
        with open(os.path.join(self.proj, *path), "rb") as f:
            return f.read()

    def test_send_delete_clean(self):
        self.ok("offline", "send-uca", "MYUCA", os.path.join(self.proj, "MYUCA"), "-s", "FCS0101")
        self.assertEqual(self.stored("uca", "MYUCA.DLL"), self.local("MYUCA", "Release", "MYUCA.DLL"))
        self.assertEqual(self.ok_json("status", "get", "-s", "FCS0101")["status"], 3)
        self.ok("offline", "send-db", self.proj, "-s", "FCS0101")
        self.assertEqual(self.stored("database", "SFDATA.L"), self.local("SFDATA.L"))
        self.assertEqual(self.stored("database", "SFDATA.A"), self.local("SFDATA.A"))
        self.ok_json("offline", "send-system", self.proj, "-s", "FCS0101")
        self.assertEqual(sorted(os.listdir(os.path.join(self.store, "system"))), ["SYS1.DAT", "SYS2.DAT"])
        self.ok("offline", "delete-system", self.proj, "-s", "FCS0101")
        self.assertEqual(os.listdir(os.path.join(self.store, "system")), [])
        self.ok("offline", "clean", "-s", "FCS0101")
        self.assertEqual(os.listdir(os.path.join(self.store, "uca")), [])
        self.assertEqual(os.listdir(os.path.join(self.store, "database")), [])

    def test_missing_dll_is_found_before_the_station_is_touched(self):
        rc, out, err = self.run_ctl("--json", "offline", "send-uca", "OTHER",
                                    os.path.join(self.proj, "MYUCA"), "-s", "FCS0101")
        self.assertEqual(rc, 1, err)
        self.assertIn(os.path.join("MYUCA", "Release", "OTHER.DLL"), err)
        self.assertIn("the station was not touched", err)
        self.assertEqual(json.loads(out)["error"], "missing-file")
        self.assertEqual(self.ok_json("status", "get", "-s", "FCS0101")["status"], 4)


class OnlineTest(SimCase):
    SUBNET = 8
    STATIONS = [("FCS0101", 1, 1, 4, True, False), ("SIM0101", 1, 3, 4, True, True)]

    def setUp(self):
        self.proj = tempfile.mkdtemp(dir=self.tmp)
        os.makedirs(os.path.join(self.proj, "MYUCA", "Release"))
        shutil.copy(FIXTURE_DLL, os.path.join(self.proj, "MYUCA", "Release", "MYUCA.DLL"))

    def test_station(self):
        dll_path = os.path.join(self.proj, "MYUCA")
        self.ok("online", "load", "MYUCA", dll_path, "-s", "FCS0101")
        self.assertEqual(self.ok_json("status", "get", "-s", "FCS0101")["status"], 4)
        self.ok("online", "unload", "MYUCA", "-s", "FCS0101")
        # A UCA that is not loaded: the station refuses the unload entry.
        self.fails("VRLERR_KESHCTRL_BUSIO", "online", "unload", "MYUCA", "-s", "FCS0101")
        self.ok("status", "set", "monitoring", "-s", "FCS0101")

    def test_simulator(self):
        dll_path = os.path.join(self.proj, "MYUCA")
        uca_dir = os.path.join(self.env["VRL_SIM_ROOT"], "PJT", "SIM0101", "WexSim", "Uca")
        os.makedirs(uca_dir, exist_ok=True)
        j = self.ok_json("online", "load", "MYUCA", dll_path, "--sim", "-s", "SIM0101")
        self.assertTrue(j["simulator"])
        self.assertTrue(os.path.isfile(os.path.join(uca_dir, "MYUCA.dll")))
        self.ok("online", "unload", "MYUCA", "--sim", "-s", "SIM0101")
        self.assertFalse(os.path.exists(os.path.join(uca_dir, "MYUCA.dll")))


if __name__ == "__main__":
    KESHCTL, KESHSIM, FIXTURE_DLL = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
