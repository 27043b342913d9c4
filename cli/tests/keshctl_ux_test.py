#!/usr/bin/env python3
"""keshctl and keshsim as a test engineer first meets them: attributable
output, plain explanations, a plant file that can be trusted.

Each class runs against a keshsim of its own (keshctl_cli_test.SimCase:
own plant, bus, log, simulator and data folders, addresses in
127.70.<class>.0/24), and most checks are tables: command, exit status, the
line or JSON field that must appear.

    keshctl_ux_test.py KESHCTL KESHSIM FIXTURE_DLL COMPLETION [unittest args]
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import keshctl_cli_test as base
from keshctl_cli_test import SimCase

COMPLETION = None


def one_object(test, out, what):
    """Exactly one JSON object on standard output."""
    lines = out.splitlines()
    test.assertEqual(len(lines), 1, "%s: %r" % (what, out))
    j = json.loads(lines[0])
    test.assertIsInstance(j, dict)
    return j


class PlantFileTest(SimCase):
    """The plant reader: duplicates, unknown keys, real stations, listing."""
    SUBNET = 40
    STATIONS = [("FCS0101", 1, 1, 4, True, False), ("FCS0102", 1, 2, 4, True, False)]

    def write(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def keshsim(self, *args, env=None):
        p = subprocess.run([base.KESHSIM, *args], capture_output=True, text=True,
                           env=env or self.env, timeout=30)
        return p.returncode, p.stdout, p.stderr

    def test_refused_plants(self):
        dup = self.write("dup.toml", '[[station]]\nname = "S1"\nip = "127.70.40.101"\nnumber = 9\n'
                         '[[station_range]]\ncount = 2\nname = "S{index}"\n'
                         'first_ip = "127.70.40.110"\n')
        typo = self.write("typo.toml", '[[station]]\nname = "A"\nip = "127.70.40.120"\nnumbr = 3\n')
        real = self.write("real.toml", '[[station]]\nname = "REAL01"\nip = "10.20.30.40"\n'
                          'domain = 2\nnumber = 5\n')
        table = [
            # tool, plant, exit, text on stderr
            ("keshsim", dup, 2, "station_range 1 (line 5), station 1 (PJT/S1): PJT/S1 is also the "
                                "name of station 1 (line 1)"),
            ("keshctl", dup, 2, "PJT/S1 is also the name of station 1 (line 1)"),
            ("keshsim", typo, 2, "line 4: station 1: unknown key 'numbr' (did you mean 'number'?)"),
            ("keshctl", typo, 2, "line 4: station 1: unknown key 'numbr'"),
            ("keshsim", real, 2, "'ip' must be a loopback address (127.x.y.z), not '10.20.30.40'"),
        ]
        for tool, plant, code, text in table:
            with self.subTest(tool=tool, plant=os.path.basename(plant)):
                if tool == "keshsim":
                    rc, out, err = self.keshsim("-f", "-p", plant, "-d", os.path.join(self.tmp, "d2"))
                else:
                    rc, out, err = self.run_ctl("--plant", plant, "status", "get", "-s", "S1")
                self.assertEqual(rc, code, out + err)
                self.assertIn(text, err)

    def test_real_stations_and_the_list(self):
        real = self.write("real2.toml", '[[station]]\nname = "REAL01"\nip = "10.20.30.40"\n'
                          'domain = 2\nnumber = 5\n[[station_range]]\ncount = 3\n'
                          'name = "R{number:02}"\nfirst_ip = "192.168.7.1"\nsimulator = true\n')
        j = self.ok_json("--plant", real, "plant", "list")
        names = [(s["project"], s["name"], s["ip"], s["domain"], s["number"]) for s in j["stations"]]
        self.assertEqual(names, [("PJT", "REAL01", "10.20.30.40", 2, 5),
                                 ("PJT", "R01", "192.168.7.1", 1, 1),
                                 ("PJT", "R02", "192.168.7.2", 1, 2),
                                 ("PJT", "R03", "192.168.7.3", 1, 3)])
        self.assertEqual(j["stations"][1]["channels"], ["tcp", "bus", "simulator-bus"])
        self.assertEqual(j["stations"][0]["address"], "0x0205")
        out = self.ok("--plant", real, "plant", "list")
        self.assertTrue(out.splitlines()[0].split()[:3] == ["NAME", "PROJECT", "IP"], out)
        self.assertIn("4 stations in " + real, out)
        self.assertEqual(self.ok("--plant", real, "plant", "list", "--names").split(),
                         ["REAL01", "R01", "R02", "R03"])

    def test_nearest_names(self):
        big = self.write("big.toml", '[[station_range]]\ncount = 40\nname = "FCS{domain:02}{number:02}"\n'
                         'first_ip = "127.70.40.130"\n')
        table = [
            # -s, text on stderr, text that must not be there
            ("FCS0141", "did you mean PJT/FCS0101, PJT/FCS0111, PJT/FCS0121?", "PJT/FCS0140,"),
            ("NOPE", "'keshctl plant list' shows them all", "PJT/FCS0101"),
        ]
        for lookup, text, absent in table:
            with self.subTest(lookup=lookup):
                rc, out, err = self.run_ctl("--plant", big, "status", "get", "-s", lookup)
                self.assertEqual(rc, 2, err)
                self.assertIn(text, err)
                self.assertNotIn(absent, err)

    def test_both_tools_read_keshsim_plant(self):
        typo = self.write("env.toml", '[[station]]\nname = "A"\nip = "127.70.40.200"\ncolour = 1\n')
        env = dict(self.env, KESHSIM_PLANT=typo)
        env.pop("KESHCTL_PLANT")
        rc, _, err = self.keshsim("--list-stores", "-d", os.path.join(self.tmp, "d3"), env=env)
        self.assertEqual(rc, 2, err)
        self.assertIn("unknown key 'colour'", err)
        p = subprocess.run([base.KESHCTL, "plant", "list"], capture_output=True, text=True, env=env,
                           timeout=30)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn(typo + ": line 4: station 1: unknown key 'colour'", p.stderr)


class KeshsimToolTest(SimCase):
    """keshsim's command line: exit statuses, --version, the ready line, the bus."""
    SUBNET = 41

    def keshsim(self, *args):
        p = subprocess.run([base.KESHSIM, *args], capture_output=True, text=True, env=self.env,
                           timeout=30)
        return p.returncode, p.stdout + p.stderr

    def test_exit_statuses(self):
        table = [
            (["--version"], 0, "keshsim "),
            (["--bogus"], 2, "--bogus"),
            (["-p", os.path.join(self.tmp, "missing.toml")], 2, "missing.toml"),
            (["--log-level", "loud"], 2, "unknown log level"),
            (["--fault", "explode"], 2, "explode"),
        ]
        for args, code, text in table:
            with self.subTest(args=args):
                rc, out = self.keshsim(*args)
                self.assertEqual(rc, code, out)
                self.assertIn(text, out)

    def test_ready_line_names_the_folders(self):
        ready = [l for l in self.sim_lines if l.startswith("keshsim ready")][0]
        self.assertIn("bus folder " + self.env["PYX_BUS_DIR"], ready)
        self.assertIn("log file standard error", ready)
        self.assertIn("data folder " + self.data, ready)
        # Each station's line: where it listens, its status and run state.
        self.assertIn("PJT/FCS0101 domain 1 station 1: %s:20184, management status 4, running\n"
                      % self.ip(1), self.sim_lines)

    def test_ready_line_with_web_view_and_a_relative_data_folder(self):
        plant = os.path.join(self.tmp, "web.toml")
        with open(plant, "w") as f:
            f.write('[[station]]\nname = "WEB01"\nip = "%s"\n' % self.ip(97))
        p = subprocess.Popen([base.KESHSIM, "-f", "--no-bus", "-p", plant, "-d", "reldata",
                              "--http", self.ip(97) + ":0", "--http-token-file",
                              os.path.join(self.tmp, "web.token")],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env,
                             text=True, cwd=self.tmp)
        try:
            line = ""
            for _ in range(10):
                line = p.stdout.readline()
                if line.startswith("keshsim ready") or not line:
                    break
            self.assertIn("; data folder %s; web http://%s:" % (os.path.join(self.tmp, "reldata"),
                                                                 self.ip(97)), line)
        finally:
            p.send_signal(signal.SIGTERM)
            p.communicate(timeout=10)

    def test_a_taken_bus_refuses_a_second_simulator(self):
        # Another plant (its own addresses) with the same domain and number.
        plant = os.path.join(self.tmp, "second.toml")
        with open(plant, "w") as f:
            f.write('[[station]]\nname = "OTHER"\nip = "%s"\n' % self.ip(99))
        rc, out = self.keshsim("-f", "-p", plant, "-d", os.path.join(self.tmp, "d2"))
        self.assertEqual(rc, 1, out)
        self.assertIn("the bus is taken: domain 1 station 1 (PJT/OTHER)", out)
        self.assertIn("--no-bus", out)
        p = subprocess.Popen([base.KESHSIM, "-f", "--no-bus", "-p", plant, "-d",
                              os.path.join(self.tmp, "d2")], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=self.env, text=True)
        try:
            line = ""
            for _ in range(5):
                line = p.stdout.readline()
                if line.startswith("keshsim ready") or not line:
                    break
            self.assertIn("bus folder none (--no-bus)", line)
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)


class JsonOnEveryPathTest(SimCase):
    """--json: one object on every exit path, with station and result where known."""
    SUBNET = 42
    STATIONS = [("FCS0101", 1, 1, 4, True, False)]
    EXTRA = {}

    def test_one_object_per_exit_status(self):
        silent = self.ip(201)  # nothing listens: connect refused
        table = [
            # args, exit, fields that must be in the object
            (["status", "get", "-s", "FCS0101"], 0,
             {"ok": True, "result": 0, "station.station": "FCS0101"}),
            (["status", "get", "--ip", silent], 1,
             {"ok": False, "name": "VRLERR_KESHCTRL_CONNECT", "station.ip": silent}),
            (["status", "get", "-s", "NOPE"], 2, {"ok": False, "error": "usage"}),
            (["status", "get", "--bogus"], 2, {"ok": False, "error": "usage", "command": "status get"}),
            (["status"], 2, {"error": "usage", "command": "status"}),
            ([], 2, {"error": "usage"}),
            (["errorlog", "detail", "0xe600"], 2, {"error": "usage"}),
            (["info", "access-count", "-a", "0x4141"], 2, {"error": "usage"}),
            (["--deadline", "0", "status", "check"], 2, {"error": "usage"}),
            (["--version"], 0, {"ok": True, "command": "version"}),
            (["offline", "send-uca", "X", self.tmp, "-s", "FCS0101"], 1,
             {"error": "missing-file", "station.station": "FCS0101"}),
        ]
        for args, code, fields in table:
            with self.subTest(args=args):
                rc, out, err = self.run_ctl("--json", *args)
                self.assertEqual(rc, code, out + err)
                j = one_object(self, out, args)
                for key, want in fields.items():
                    got = j
                    for part in key.split("."):
                        got = got[part]
                    self.assertEqual(got, want, (key, j))

    def test_deadline_object_names_the_station(self):
        import socket
        srv = socket.socket()
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((self.ip(202), 20184))
        srv.listen(4)
        try:
            rc, out, err = self.run_ctl("--json", "--deadline", "0.5", "status", "set", "offline",
                                        "--ip", self.ip(202))
            self.assertEqual(rc, 3, err)
            j = one_object(self, out, "deadline")
            self.assertEqual((j["error"], j["station"]["ip"]), ("deadline", self.ip(202)))
            # The status read afterwards meets the same silent peer: told, bounded.
            self.assertIsNone(j["status_after"])
            self.assertIn("could not be read", err)
        finally:
            srv.close()

    def test_deadline_values(self):
        for value in ("0", "abc", "-1", "1e400", "nan"):
            with self.subTest(value=value):
                rc, out, err = self.run_ctl("--deadline", value, "status", "check")
                self.assertEqual(rc, 2, err)
                self.assertIn("expects SECONDS, a number above 0", err)
                self.assertLess(len(err), 400)


class CompletionTest(SimCase):
    SUBNET = 43

    def test_range_stations_are_offered(self):
        plant = os.path.join(self.tmp, "range.toml")
        with open(plant, "w") as f:
            f.write('[[station]]\nname = "HAND01"\nip = "127.70.43.100"\nnumber = 60\n'
                    '[[station_range]]\ncount = 3\nname = "GEN{number:02}"\n'
                    'first_ip = "127.70.43.110"\n')
        script = ('source "%s"; COMP_WORDS=(keshctl --plant "%s" status get -s ""); COMP_CWORD=6; '
                  '_keshctl; echo "${COMPREPLY[*]}"' % (COMPLETION, plant))
        env = dict(self.env, PATH=os.path.dirname(base.KESHCTL) + os.pathsep + self.env["PATH"])
        out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, env=env,
                             timeout=30).stdout
        self.assertEqual(sorted(out.split()), ["GEN01", "GEN02", "GEN03", "HAND01"])


class StationAnswersTest(SimCase):
    """Named station results, Windows numbers, station names in every answer."""
    SUBNET = 44
    STATIONS = [("FCS0101", 1, 1, 4, True, False), ("FCS0102", 1, 2, 3, False, False),
                ("STALL01", 1, 3, 4, True, False)]
    EXTRA = {"STALL01": 'faults = ["stall-after-header"]\n'}

    def test_named_results_and_texts(self):
        table = [
            # args, exit, text on stdout or stderr, text that must not appear
            (["stop", "--tcp", "-s", "FCS0102"], 1,
             "station result 2: the station program is not running (stop asked for)",
             "No such file"),
            (["start", "--tcp", "-s", "FCS0101"], 1, "the station program is running already",
             "directory"),
            (["stop", "-s", "FCS0102"], 1, "not running", "bus driver's error number"),
            (["status", "get", "-s", "FCS0101"], 0, "PJT/FCS0101: management status 4 (monitoring)",
             None),
            (["status", "state", "-s", "FCS0101"], 0,
             "PJT/FCS0101: state 2 (in service: monitoring or online load)", None),
            (["status", "state", "-s", "FCS0102"], 0, "PJT/FCS0102: state 3 (out of service", None),
            (["explain", "10060"], 0, "it is 10060 (connection timed out), a Winsock number",
             None),
            (["status", "get", "--ip", self.ip(203)], 1, "Windows error 10061 (connection refused)",
             None),
        ]
        for args, code, text, absent in table:
            with self.subTest(args=args):
                rc, out, err = self.run_ctl(*args)
                self.assertEqual(rc, code, out + err)
                self.assertIn(text, out + err)
                if absent:
                    self.assertNotIn(absent, out + err)

    def test_a_cut_connection_is_no_time_out(self):
        import socket
        import threading
        srv = socket.socket()
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((self.ip(204), 20184))
        srv.listen(4)

        got = []

        def cut():
            # The whole request, then the close: with input left unread the
            # close would be a reset, which the tool rightly reports as one.
            conn, _ = srv.accept()
            with conn:
                got.append(base.read_request(conn))
        t = threading.Thread(target=cut, daemon=True)
        t.start()
        try:
            rc, out, err = self.run_ctl("--json", "status", "get", "--ip", self.ip(204))
            t.join(timeout=30)
            self.assertEqual(len(got), 1, "the peer did not read the whole request")
            self.assertEqual(rc, 1, err)
            self.assertIn("the station closed the connection before its answer was complete", err)
            self.assertEqual(json.loads(out)["cause"], "closed")
        finally:
            srv.close()

    def test_a_silent_station_is_a_time_out(self):
        # The one real-time wait of this file: the library's 10 s bound on
        # the answer's parameter after its header.
        rc, out, err = self.run_ctl("--json", "status", "get", "-s", "STALL01")
        self.assertEqual(rc, 1, err)
        self.assertIn("time-out: the station went silent", err)
        self.assertEqual(json.loads(out)["cause"], "timeout")

    def test_failure_says_the_status_left(self):
        rc, out, err = self.run_ctl("--json", "offline", "send-db", self.tmp, "-s", "FCS0101")
        self.assertEqual(rc, 1)  # no SFDATA.L: refused locally
        self.assertIn("SFDATA.L", err)
        self.assertEqual(self.ok_json("status", "get", "-s", "FCS0101")["status"], 4)


class BusAndInterruptTest(SimCase):
    """Bus waits: the bound shown, stale handles, Ctrl-C."""
    SUBNET = 45
    STATIONS = [("FCS0101", 1, 1, 4, True, False), ("MUTE01", 1, 2, 4, True, False)]
    EXTRA = {"MUTE01": 'faults = ["no-answer"]\n'}

    def handle_files(self):
        folder = os.path.join(self.env["PYX_BUS_DIR"], "mq00")
        return sorted(n for n in os.listdir(folder) if n.startswith("h-"))

    def test_deadline_and_interrupt_leave_no_handle(self):
        rc, out, err = self.run_ctl("--json", "--deadline", "0.5", "start", "-s", "MUTE01")
        self.assertEqual(rc, 3, err)
        self.assertEqual(one_object(self, out, "deadline")["station"]["station"], "MUTE01")
        before = set(self.handle_files())
        p = subprocess.Popen([base.KESHCTL, "--json", "start", "-s", "MUTE01"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env, text=True)
        # Ctrl-C once the call waits on the bus (its handle is there).
        for _ in range(200):
            if set(self.handle_files()) - before:
                break
            time.sleep(0.05)
        time.sleep(0.3)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
        self.assertEqual(p.returncode, 130, err)
        self.assertIn("interrupted (SIGINT) while VRLStartKESH was running", err)
        j = one_object(self, out, "interrupt")
        self.assertEqual((j["error"], j["signal"], j["station"]["station"]),
                         ("interrupted", "SIGINT", "MUTE01"))
        # The next user of the bus clears what the two abandoned calls left.
        self.ok("stop", "-s", "FCS0101")
        self.ok("start", "-s", "FCS0101")
        self.assertEqual(self.handle_files(), [])

    def test_bus_errors_name_the_bus_folder(self):
        rc, out, err = self.run_ctl("--json", "start", "-s", "FCS0101", "--domain", "9")
        self.assertEqual(rc, 1, err)
        self.assertIn("bus folder: " + self.env["PYX_BUS_DIR"], err)
        self.assertEqual(json.loads(out)["bus_folder"], self.env["PYX_BUS_DIR"])


class LocalChecksTest(SimCase):
    """Local inputs checked before an export changes the station."""
    SUBNET = 46
    STATIONS = [("FCS0101", 1, 1, 4, True, False), ("SIM0101", 1, 3, 4, True, True)]

    def setUp(self):
        self.proj = tempfile.mkdtemp(dir=self.tmp)
        os.makedirs(os.path.join(self.proj, "MYUCA", "Release"))
        shutil.copy(base.FIXTURE_DLL, os.path.join(self.proj, "MYUCA", "Release", "MYUCA.DLL"))
        open(os.path.join(self.proj, "MYUCA", "Release", "EMPTY.DLL"), "w").close()
        with open(os.path.join(self.proj, "SFDATA.L"), "wb") as f:
            f.write(b"x" * 100)

    def test_table(self):
        dll = os.path.join(self.proj, "MYUCA")
        table = [
            # args, exit, text on stderr or stdout
            (["offline", "send-uca", "NONE", dll, "-s", "FCS0101"], 1,
             os.path.join(dll, "Release", "NONE.DLL")),
            (["offline", "send-uca", "NONE", os.path.join(dll, "Release"), "-s", "FCS0101"], 1,
             "Release/Release/NONE.DLL"),
            (["offline", "send-db", self.proj, "-s", "FCS0101"], 1, "SFDATA.A"),
            (["offline", "send-system", self.proj, "-s", "FCS0101"], 1, "SIM/"),
            (["offline", "send-uca", "EMPTY", dll, "-s", "FCS0101"], 0, "EMPTY.DLL is empty (0 bytes)"),
            (["online", "load", "MYUCA", dll, "--sim", "--project", "PJT", "--station", "NOSIM",
              "--domain", "1", "--number", "3"], 1, "the simulator's UCA folder"),
        ]
        for args, code, text in table:
            with self.subTest(args=args):
                rc, out, err = self.run_ctl(*args)
                self.assertEqual(rc, code, out + err)
                self.assertIn(text, out + err)
        self.ok("status", "set", "monitoring", "-s", "FCS0101")
        self.assertEqual(self.ok_json("status", "get", "-s", "FCS0101")["status"], 4)

    def test_sim_load_says_what_happened(self):
        dll = os.path.join(self.proj, "MYUCA")
        uca = os.path.join(self.env["VRL_SIM_ROOT"], "PJT", "SIM0101", "WexSim", "Uca")
        j = self.ok_json("online", "load", "MYUCA", dll, "--sim", "-s", "SIM0101")
        self.assertEqual((j["simulator_took_it"], j["uca_folder"]), (True, uca))
        # Nothing took it: copied is not loaded (exit 1), unless a copy is enough.
        nine = ("online", "load", "MYUCA", dll, "--sim", "-s", "SIM0101", "--number", "9")
        rc, out, err = self.run_ctl(*nine)
        self.assertEqual(rc, 1, out + err)
        self.assertIn("copied MYUCA.DLL to the simulator's UCA folder " + uca, err)
        self.assertIn("no simulator station is attached at domain 1 station 9", err)
        self.assertIn("--copy-ok", err)
        rc, out, err = self.run_ctl("--json", *nine)
        j = one_object(self, out, "not loaded")
        self.assertEqual((rc, j["ok"], j["error"], j["cause"], j["copied"], j["simulator_took_it"]),
                         (1, False, "not-loaded", "no-simulator", True, False))
        out = self.ok(*nine, "--copy-ok")
        self.assertIn("so none loaded it", out)
        self.assertFalse(self.ok_json(*nine, "--copy-ok")["simulator_took_it"])


class AnswersTest(SimCase):
    """A failure in the words of the family that met it, and what it left."""
    SUBNET = 47
    STATIONS = [("FCS0101", 1, 1, 4, True, False), ("STOP01", 1, 2, 4, False, True),
                ("SIM0101", 1, 3, 4, True, True)]

    def setUp(self):
        self.proj = tempfile.mkdtemp(dir=self.tmp)
        os.makedirs(os.path.join(self.proj, "MYUCA", "Release"))
        shutil.copy(base.FIXTURE_DLL, os.path.join(self.proj, "MYUCA", "Release", "MYUCA.DLL"))
        self.dll = os.path.join(self.proj, "MYUCA")

    def run_in(self, env, *args):
        p = subprocess.run([base.KESHCTL, "--deadline", base.DEADLINE, *args], capture_output=True,
                           text=True, env=env, timeout=base.CALL_TIMEOUT)
        return p.returncode, p.stdout, p.stderr

    def test_information_failures_say_what_the_bus_answered(self):
        empty = tempfile.mkdtemp(dir=self.tmp)
        os.chmod(empty, 0o700)
        nobody = dict(self.env, PYX_BUS_DIR=empty)  # a bus no keshsim is on
        table = [
            # env, args, text on stderr, cause
            (self.env, ["info", "access-count", "--address", "0x0505"],
             "no station answers at bus address 0x0505 (domain 5 station 5); there is no such "
             "station on the bus", "no-station"),
            (nobody, ["errorlog", "show", "UCAPRG01", "--address", "0x0101"],
             "no station at all is attached to the control bus of this bus folder; is keshsim "
             "running, with the same PYX_BUS_DIR?", "no-simulator"),
            (nobody, ["info", "access-count", "--address", "0x0101"],
             "no station at all is attached", "no-simulator"),
        ]
        for env, args, text, cause in table:
            with self.subTest(args=args, bus=env["PYX_BUS_DIR"]):
                rc, out, err = self.run_in(env, *args)
                self.assertEqual(rc, 1, out + err)
                self.assertIn("failed: 0x00000001 bus p_sts 0x01: the bus returned the request as "
                              "not delivered", err)
                self.assertIn(text, err)
                self.assertNotIn("Operation not permitted", err)
                # The library's own line is a diagnostic, never keshctl's output.
                self.assertEqual(out, "")
                self.assertIn("the library printed: PYX answer frame p_sts error 0x1", err)
                rc, out, err = self.run_in(env, "--json", *args)
                j = one_object(self, out, args)
                self.assertEqual((rc, j["name"], j["cause"], j["library_printed"]),
                                 (1, "bus p_sts 0x01", cause, ["PYX answer frame p_sts error 0x1"]))
        _, _, err = self.run_in(self.env, "info", "access-count", "--address", "0x0505")
        self.assertIn("stations attached to the control bus now: 0x0101, 0x0102, 0x0103", err)
        # Not delivered on the other families says the same about the bus.
        rc, _, err = self.run_in(nobody, "start", "-s", "FCS0101")
        self.assertEqual(rc, 1, err)
        self.assertIn("VRLERR_KESHCTRL_NODEST", err)
        self.assertIn("no station at all is attached", err)

    def test_refused_unload_names_the_answer_and_the_status_left(self):
        self.addCleanup(self.ok, "status", "set", "monitoring", "-s", "FCS0101")
        rc, out, err = self.run_ctl("online", "unload", "NOPE", "-s", "FCS0101")
        self.assertEqual(rc, 1, out + err)
        self.assertIn("VRLERR_KESHCTRL_BUSIO", err)
        self.assertIn("the message was delivered and the station refused the unload entry with its "
                      "answer 5: the UCA is not loaded", err)
        self.assertIn("the station was left in management status 8 (online load); 'keshctl status "
                      "set monitoring'", err)
        rc, out, err = self.run_ctl("--json", "online", "unload", "NOPE", "-s", "FCS0101")
        j = one_object(self, out, "unload")
        self.assertEqual((rc, j["cause"], j["status_after"]), (1, "refused", 8))

    def test_a_stopped_station_takes_no_load(self):
        # Real: the DLL goes to the store, the bus load finds no running program.
        self.addCleanup(self.ok, "status", "set", "monitoring", "-s", "STOP01")
        rc, out, err = self.run_ctl("--json", "online", "load", "MYUCA", self.dll, "-s", "STOP01")
        j = one_object(self, out, "real load")
        self.assertEqual((rc, j["result"], j["name"], j["cause"], j["status_after"]),
                         (1, 0xFF, "no answer (0xff)", "not-running", 8), err)
        self.assertIn("a station is attached there, but its station program is not running", err)
        # Simulator: copied, not loaded, and told so.
        rc, out, err = self.run_ctl("--json", "online", "load", "MYUCA", self.dll, "--sim", "-s",
                                    "STOP01")
        j = one_object(self, out, "sim load")
        self.assertEqual((rc, j["error"], j["cause"], j["copied"]), (1, "not-loaded", "not-running",
                                                                      True), err)
        self.assertIn("is attached, but its station program is not running, so none loaded it", err)
        listing = subprocess.run([base.KESHSIM, "-p", self.plant, "-d", self.data, "--list-stores",
                                  "--station", "STOP01"], capture_output=True, text=True,
                                 env=self.env, timeout=30).stdout
        self.assertIn("loaded    (none)", listing)
        # Started, the same station loads.
        self.ok("start", "-s", "STOP01")
        self.addCleanup(self.ok, "stop", "-s", "STOP01")
        self.assertTrue(self.ok_json("online", "load", "MYUCA", self.dll, "--sim", "-s",
                                     "STOP01")["simulator_took_it"])
        listing = subprocess.run([base.KESHSIM, "-p", self.plant, "-d", self.data, "--list-stores",
                                  "--station", "STOP01"], capture_output=True, text=True,
                                 env=self.env, timeout=30).stdout
        self.assertIn("loaded    MYUCA", listing)

    def test_status_outside_the_documented_set(self):
        for value in ("11", "0", "0x10000"):
            with self.subTest(value=value):
                rc, out, err = self.run_ctl("status", "set", value, "-s", "FCS0101")
                self.assertEqual(rc, 2, out + err)
                self.assertIn("not one of the documented statuses 1..10", err)
                self.assertIn("--raw", err)
                rc, out, _ = self.run_ctl("--json", "status", "set", value, "-s", "FCS0101")
                self.assertEqual((rc, one_object(self, out, value)["error"]), (2, "usage"))
        self.assertEqual(self.ok_json("status", "get", "-s", "FCS0101")["status"], 4)
        # --raw: sent as it is, and the station's answer decides.
        rc, out, err = self.run_ctl("status", "set", "11", "--raw", "-s", "FCS0101")
        self.assertEqual(rc, 1, out + err)
        self.assertIn("VRLKESHSetKESHMngStatus failed", err)


class SmallThingsTest(SimCase):
    """What every user meets: typos, explain, --station, error-log output, help."""
    SUBNET = 48
    EXTRA = {"FCS0101": base.MEMORY}

    def test_mistyped_commands_get_the_nearest(self):
        table = [
            (["status", "gte"], "'gte' is not a command of 'keshctl status'; did you mean "
                                "'keshctl status get'?"),
            (["staus", "get"], "'staus' is not a command of 'keshctl'; did you mean "
                               "'keshctl status'?"),
            (["--deadline", "5", "errorlog", "shwo", "X"], "did you mean 'keshctl errorlog show'?"),
            (["load", "X", "Y"], "did you mean 'keshctl online load'?"),
            (["status"], "'keshctl status' needs a command: get, state, set, check"),
        ]
        for args, text in table:
            with self.subTest(args=args):
                rc, out, err = self.run_ctl(*args)
                self.assertEqual(rc, 2, out + err)
                self.assertIn(text, err)
                rc, out, _ = self.run_ctl("--json", *args)
                j = one_object(self, out, args)
                self.assertEqual((rc, j["error"]), (2, "usage"))
                self.assertIn(text, j["message"])

    def test_explain_takes_names_the_whole_table_and_a_family(self):
        j = self.ok_json("explain", "VRLERR_KESHCTRL_CONNECT", "vrlerr_keshctrl_system+183")
        self.assertEqual([(c["value"], c["name"]) for c in j["codes"]],
                         [(0x20507001, "VRLERR_KESHCTRL_CONNECT"),
                          (0x205070B7, "VRLERR_KESHCTRL_SYSTEM+183")])
        rc, _, err = self.run_ctl("explain", "VRLERR_KESHCTRL_CONECT")
        self.assertEqual(rc, 2)
        self.assertIn("did you mean VRLERR_KESHCTRL_CONNECT?", err)
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "..", "include", "VRLKESHCtrl_codes.def")) as f:
            names = re.findall(r"^VRL_RESULT_CODE\((\w+),", f.read(), re.M)
        self.assertEqual([c["name"] for c in self.ok_json("explain", "--all")["codes"]], names)
        self.assertEqual(len(self.ok("explain", "--all").splitlines()), len(names) + 1)
        # The custom-install reading only where the family can mean it.
        custom_line = "from custom install or directory creation it is VRLERR_KESHCTRL_SYSTEM+5"
        for args, present in ((["0x20507005"], True), (["--family", "online", "0x20507005"], False),
                              (["--family", "custom", "0x20507005"], True)):
            with self.subTest(args=args):
                self.assertEqual(custom_line in self.ok("explain", *args), present)
        self.assertIn("the bus's p_sts 0x01", self.ok("explain", "--family", "info", "1"))
        self.assertIn("the UCA is not loaded", self.ok("explain", "--family", "online", "5"))
        rc, _, err = self.run_ctl("explain", "--family", "bogus", "1")
        self.assertEqual(rc, 2, err)

    def test_station_option_looks_the_plant_up(self):
        self.assertIn("PJT/FCS0101: management status 4",
                      self.ok("status", "get", "--station", "FCS0101"))
        self.assertEqual(self.ok_json("info", "access-count", "--station", "FCS0101")["number"], 1)
        # Given whole, no plant is needed (a station the plant does not know).
        rc, out, err = self.run_ctl("--json", "status", "get", "--station", "ELSEWHERE", "--ip",
                                    self.ip(1))
        self.assertEqual(rc, 0, out + err)
        rc, out, err = self.run_ctl("status", "get", "--station", "FCS0l01")
        self.assertEqual(rc, 2, out + err)
        self.assertIn("--station FCS0l01 names it, and the plant cannot give the rest", err)
        self.assertIn("did you mean PJT/FCS0101?", err)
        self.assertIn("add --ip, or -s NAME", err)

    def test_error_log_times_and_keys(self):
        j = self.ok_json("errorlog", "show", "UCAPRG01", "-s", "FCS0101")
        row = j["rows"][0]
        self.assertEqual(sorted(row), ["count", "detail", "error_code", "func_id", "func_name",
                                       "reason", "time"])
        self.assertEqual((row["error_code"], row["count"]), (0xE5F7, 4))
        self.assertRegex(row["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
        text = self.ok("errorlog", "show", "UCAPRG01", "-s", "FCS0101")
        # The same time, with its zone, in the table.
        self.assertIn(row["time"], text.splitlines()[1])
        self.assertIn(j["rows"][1]["time"], text.splitlines()[2])

    def test_a_dll_file_where_the_folder_is_wanted(self):
        proj = tempfile.mkdtemp(dir=self.tmp)
        os.makedirs(os.path.join(proj, "MYUCA", "Release"))
        dll = os.path.join(proj, "MYUCA", "Release", "MYUCA.DLL")
        shutil.copy(base.FIXTURE_DLL, dll)
        for args in (["offline", "send-uca", "MYUCA", dll, "-s", "FCS0101"],
                     ["online", "load", "MYUCA", dll, "--sim", "-s", "FCS0101"]):
            with self.subTest(args=args[:2]):
                rc, out, err = self.run_ctl(*args)
                self.assertEqual(rc, 2, out + err)
                self.assertIn("is a file; give the folder that holds Release/", err)
                self.assertIn("(here: %s)" % os.path.join(proj, "MYUCA"), err)
        self.assertEqual(self.ok_json("status", "get", "-s", "FCS0101")["status"], 4)

    def test_each_command_shows_its_own_examples(self):
        out = self.ok("--help-all")
        commands = re.findall(r"^keshctl ([a-z -]+)\n=+$", out, re.M)
        self.assertGreater(len(commands), 25)
        for command in commands:
            with self.subTest(command=command):
                help_text = self.ok(*command.split(), "--help")
                self.assertIn("Examples:", help_text, command)
                examples = help_text.split("Examples:\n", 1)[1].split("\n\n", 1)[0].splitlines()
                self.assertTrue(examples)
                for line in examples:
                    words = [w for w in line.split() if w not in ("--json",)]
                    if words[1:3] == ["--plant", "plant.toml"]:
                        del words[1:3]
                    self.assertEqual(words[0], "keshctl", line)
                    self.assertEqual(" ".join(words[1:1 + len(command.split())]), command, line)


# A host program of a user's own, as small as it gets.
MYHOST_C = r'''#include <stdio.h>
#include <VRLKESHCtrl.h>
int main(void) {
  if (VRLCheckKESHMngStatus() != VRL_SUCCESS) return 1;
  puts("consumer ok");
  return 0;
}
'''


class ReadmeLinesTest(unittest.TestCase):
    """The README's lines for the build tree and for another prefix, run as
    they stand: in a folder where `build` is the build under test, with a
    clean environment, the prefix /opt/kesh replaced by one of the test's own."""

    def setUp(self):
        self.build = os.path.dirname(os.path.dirname(os.path.abspath(base.KESHCTL)))
        self.source = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
        self.tmp = tempfile.mkdtemp(prefix="keshctl-readme-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.symlink(self.build, os.path.join(self.tmp, "build"))
        with open(os.path.join(self.build, "CMakeCache.txt")) as f:
            self.sanitized = re.search(r"^VRL_SANITIZE:STRING=.+$", f.read(), re.M) is not None
        self.env = {"HOME": self.tmp, "PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8",
                    "TMPDIR": self.tmp, "VRL_LOG_DIR": os.path.join(self.tmp, "log")}

    def block(self, tag):
        with open(os.path.join(self.source, "README.md")) as f:
            m = re.search(r"<!-- tested: %s .*?-->\n```sh\n(.*?)```" % tag, f.read(), re.S)
        self.assertIsNotNone(m, tag)
        return m.group(1)

    def bash(self, script):
        p = subprocess.run(["bash", "-euc", script], capture_output=True, text=True, env=self.env,
                           cwd=self.tmp, timeout=240)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def test_build_tree_line(self):
        lines = self.block("build-tree")
        self.assertEqual(lines.strip(), ". build/env.sh")
        out = self.bash(lines + "\n" + lines + r"""
command -v keshctl keshsim pyx_gateway
keshctl --version; keshsim --version; pyx_gateway --version
for page in keshctl keshsim pyx_gateway; do man -w 1 "$page"; done
man -w 3 VRLAsyncStopKESH; man -w 3 VRLOpenKeshInf; man -w 7 vrlkesh-codes; man -w 1 ls
echo "PATH=$PATH"
""")
        bin_dir = os.path.join(self.build, "bin")
        found = out.splitlines()
        self.assertEqual(found[:3], [os.path.join(bin_dir, t)
                                     for t in ("keshctl", "keshsim", "pyx_gateway")])
        for page in ("cli/keshctl.1", "sim/keshsim.1", "pyxnthmi/pyx_gateway.1"):
            self.assertIn(os.path.join(self.source, page), found)
        self.assertIn(os.path.join(self.build, "man", "man3", "VRLStartKESH.3.gz"), found)
        self.assertIn(os.path.join(self.build, "man", "man7", "vrlkesh-codes.7.gz"), found)
        self.assertIn("/usr/share/man/man1/ls.1.gz", found)  # the system's pages stay
        # Sourced twice, PATH holds the build once.
        self.assertEqual(found[-1].count(bin_dir), 1)
        if self.sanitized:
            return  # a sanitized library does not load into a plain interpreter or program
        with open(os.path.join(self.tmp, "host.c"), "w") as f:
            f.write(MYHOST_C)
        self.bash(lines + """
python3 -c 'import vrlkesh; assert vrlkesh.default_library().missing == []'
cc -o host host.c -I%s/include -Lbuild/lib -lVRLKESHCtrl
./host | grep -q "consumer ok"
""" % self.source)

    def test_install_lines(self):
        lines = self.block("install")
        prefix = os.path.join(self.tmp, "opt-kesh")
        with open(os.path.join(self.tmp, "myhost.c"), "w") as f:
            f.write(MYHOST_C)
        self.env["PATH"] += ":" + os.path.dirname(shutil.which("cmake") or "/usr/bin/cmake")
        script = lines.replace("/opt/kesh", prefix)
        if self.sanitized:
            # Installed and set up as written; a sanitized library is not linked into a plain
            # program.
            script = "\n".join(l for l in script.splitlines()
                               if not l.startswith(("cc ", "   -Wl")))
            out = self.bash(script + "\necho '--- checks'; command -v keshctl; man -w keshctl\n")
            self.assertEqual(out.split("--- checks\n", 1)[1].split(), [os.path.join(prefix, "bin", "keshctl"),
                                           os.path.join(prefix, "share", "man", "man1",
                                                        "keshctl.1")])
            return
        out = self.bash(script + """
echo "--- checks"
command -v keshctl; man -w keshctl; man -w pyx_gateway; man -w 3 VRLAsyncStopKESH
./myhost
python3 -c 'import vrlkesh; print(vrlkesh.__file__); assert vrlkesh.default_library().missing == []'
keshctl explain 0x2050700d | head -1
env -u LD_LIBRARY_PATH ./myhost-rpath
""")
        found = out.split("--- checks\n", 1)[1].splitlines()
        self.assertEqual(found[:3], [os.path.join(prefix, "bin", "keshctl"),
                                     os.path.join(prefix, "share", "man", "man1", "keshctl.1"),
                                     os.path.join(prefix, "share", "man", "man1", "pyx_gateway.1")])
        self.assertTrue(found[3].startswith(os.path.join(prefix, "share", "man", "man3")), found)
        self.assertEqual(found.count("consumer ok"), 2, out)
        self.assertTrue(found[5].startswith(prefix), found)
        self.assertIn("VRLERR_KESHCTRL_FILE", out)
        # Without LD_LIBRARY_PATH the pkg-config program alone does not start: that is what the
        # README's line is for.
        p = subprocess.run(["./myhost"], capture_output=True, text=True, cwd=self.tmp,
                           env={"PATH": "/usr/bin:/bin"}, timeout=30)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("libVRLKESHCtrl.so.1", p.stderr)


class DocsTest(unittest.TestCase):
    def test_readme_tells_the_demo_and_the_bus_as_they_are(self):
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "..", "README.md")) as f:
            readme = f.read()
        with open(os.path.join(here, "..", "..", "scripts", "demo.sh")) as f:
            demo = f.read()
        # Every step and expected failure of the tour, and its web-view step.
        steps = len(re.findall(r"^(?:step|expect_failure) ", demo, re.M)) + 1
        self.assertIn("==> demo: all %d steps worked" % steps, readme)
        self.assertNotIn("a second keshsim on a bus folder that another\n  one holds refuses", readme)
        self.assertIn("bus address (domain and number) that the\n  other one holds refuses", readme)

    def test_man_pages_and_help(self):
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "..", "sim", "keshsim.1")) as f:
            man = f.read()
        for word in ("data\\-dir", "list\\-stores", "list\\-requests", "\\-\\-station",
                     "KESHSIM_DATA_DIR", "KESHSIM_PLANT", "station.memory", "no\\-bus", "version"):
            self.assertIn(word, man)
        with open(os.path.join(here, "..", "..", "README.md")) as f:
            self.assertIn("Release/", f.read())
        out = subprocess.run([base.KESHCTL, "--help-all"], capture_output=True, text=True).stdout
        for text in ("send-uca", "--max-rows", "--no-details", "--sim", "list"):
            self.assertIn(text, out)


if __name__ == "__main__":
    base.KESHCTL, base.KESHSIM, base.FIXTURE_DLL, COMPLETION = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
