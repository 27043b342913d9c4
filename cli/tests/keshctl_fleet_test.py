#!/usr/bin/env python3
"""keshctl over many stations of a plant, as a user runs it.

Each test class starts one keshsim in the foreground with a plant of its own
(addresses in 127.73.<class>.0/24 and the next block), bus and log folders;
keshctl reads that plant plus one station that nothing serves. keshsim is
stopped by its pid. Run one class per ctest entry:

    keshctl_fleet_test.py KESHCTL KESHSIM [unittest args]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import keshsim_process

KESHCTL = KESHSIM = None
CALL_TIMEOUT = 60
DEADLINE = "20"


class FleetCase(unittest.TestCase):
    """keshsim with FCS0101 and a range FCS0201..FCS0206; keshctl's plant adds
    FCS0301, where nothing listens. Listed stations come before generated
    ones: the plant's order is FCS0101, FCS0301, FCS0201..FCS0206."""

    SUBNET = 0
    RANGE = 6
    EXTRA_STATION = ""  # more TOML for FCS0101
    EXTRA_RANGE = ""  # more TOML for the range

    @classmethod
    def ip(cls, host, block=0):
        return "127.73.%d.%d" % (cls.SUBNET + block, host)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="keshctl-fleet-")
        cls.env = dict(os.environ)
        for var, sub in (("VRL_LOG_DIR", "log"), ("PYX_BUS_DIR", "bus"), ("VRL_SIM_ROOT", "sim")):
            path = os.path.join(cls.tmp, sub)
            os.makedirs(path, mode=0o700)
            cls.env[var] = path
        cls.env["LC_ALL"] = "C.UTF-8"
        cls.sim_plant = os.path.join(cls.tmp, "sim.toml")
        cls.ctl_plant = os.path.join(cls.tmp, "ctl.toml")
        cls.env["KESHCTL_PLANT"] = cls.ctl_plant
        base = cls.SUBNET
        try:
            for attempt in range(10):
                cls.SUBNET = base + 20 * attempt
                if cls.SUBNET > 250:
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
        plant = ('[[station]]\nproject = "PJT"\nname = "FCS0101"\nip = "%s"\n%s\n'
                 '[[station_range]]\nproject = "PJT"\ncount = %d\nname = "FCS{domain:02}{number:02}"\n'
                 'first_ip = "%s"\ndomain = 2\nnumber = 1\n%s'
                 '[station_range.memory]\ngenerated_items = 3\n'
                 % (cls.ip(1), cls.EXTRA_STATION, cls.RANGE, cls.ip(1, 1), cls.EXTRA_RANGE))
        with open(cls.sim_plant, "w") as f:
            f.write(plant)
        with open(cls.ctl_plant, "w") as f:
            f.write(plant + '\n[[station]]\nproject = "PJT"\nname = "FCS0301"\ndomain = 3\n'
                    'number = 1\nip = "%s"\n' % cls.ip(250, 1))
        cls.sim, cls.sim_lines, ready = keshsim_process.start(
            [KESHSIM, "-f", "-p", cls.sim_plant], cls.env)
        return ready

    @classmethod
    def tearDownClass(cls):
        keshsim_process.stop(cls.sim)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_ctl(self, *args, deadline=DEADLINE):
        p = subprocess.run([KESHCTL, "--deadline", deadline, *args], capture_output=True,
                           text=True, env=self.env, timeout=CALL_TIMEOUT)
        return p.returncode, p.stdout, p.stderr

    def lines_json(self, out):
        return [json.loads(line) for line in out.splitlines()]

    def names(self, objects):
        return [o["station"]["station"] for o in objects]

    def statuses(self):
        rc, out, err = self.run_ctl("--json-lines", "status", "get", "-s", "FCS0101", "-s",
                                    "FCS0201..FCS0206")
        self.assertEqual(rc, 0, err)
        return {o["station"]["station"]: o["status"] for o in self.lines_json(out)}


class ReadTest(FleetCase):
    SUBNET = 0
    RANGE_NAMES = ["FCS0201", "FCS0202", "FCS0203", "FCS0204", "FCS0205", "FCS0206"]

    def test_all_in_plant_order_with_the_worst_exit(self):
        rc, out, err = self.run_ctl("status", "get", "--all", "-j", "3")
        self.assertEqual(rc, 1, out + err)  # FCS0301 answers nobody
        lines = out.splitlines()
        names = ["FCS0101", "FCS0301"] + self.RANGE_NAMES
        self.assertEqual([line.split(":")[0] for line in lines], ["PJT/" + n for n in names])
        for line in lines[:1] + lines[2:]:
            self.assertTrue(line.endswith(": management status 4 (monitoring)"), line)
        self.assertIn("VRLGetKESHMngStatus failed: 0x20507001 VRLERR_KESHCTRL_CONNECT", lines[1])
        # Its explanation on standard error, each line behind its station.
        err_lines = [line for line in err.splitlines() if line.strip()]
        self.assertTrue(err_lines)
        for line in err_lines:
            self.assertTrue(line.startswith(("PJT/FCS0301: ", "keshctl: PJT/FCS0301: ")), line)

    def test_selections_are_unions_in_plant_order(self):
        rc, out, err = self.run_ctl("--json-lines", "status", "state", "-s", "FCS0203..FCS0205",
                                    "-s", "FCS0101", "-s", "FCS020[45]", "-s", "PJT/FCS0206")
        self.assertEqual(rc, 0, err)
        objects = self.lines_json(out)
        self.assertEqual(self.names(objects), ["FCS0101", "FCS0203", "FCS0204", "FCS0205",
                                               "FCS0206"])
        self.assertTrue(all(o["ok"] and o["state"] == 2 for o in objects))
        self.assertEqual(objects[1]["station"]["ip"], self.ip(3, 1))

    def test_json_array_and_lines_carry_every_station(self):
        rc, out, err = self.run_ctl("--json", "status", "get", "-k", "-s", "FCS0*", "-j", "1")
        self.assertEqual(rc, 1, err)
        array = json.loads(out)  # one JSON value for the whole command
        self.assertEqual(len(array), 8)
        self.assertEqual([o["ok"] for o in array], [True, False] + [True] * 6)
        self.assertEqual(array[1]["name"], "VRLERR_KESHCTRL_CONNECT")
        self.assertEqual(array[1]["station"]["station"], "FCS0301")
        rc, lines_out, _ = self.run_ctl("--json-lines", "status", "get", "-k", "-s", "FCS0*",
                                        "-j", "8")
        self.assertEqual(rc, 1)
        self.assertEqual(self.lines_json(lines_out), array)  # the same, whatever -j

    def test_bad_selections_are_usage_errors(self):
        for sel, message in ((["-s", "NOPE*"], "matches"), (["-s", "FCS0205..FCS0201"], "after"),
                             (["-s", "FCS0201..FCS0299"], "FCS0299"),
                             (["-s", "FCS02*", "--ip", self.ip(1)], "address options")):
            rc, out, err = self.run_ctl("status", "get", *sel)
            self.assertEqual(rc, 2, sel)
            self.assertIn(message, err)
            self.assertEqual(out, "")
            rc, out, _ = self.run_ctl("--json", "status", "get", *sel)
            self.assertEqual(rc, 2)
            j = json.loads(out)
            self.assertEqual(j["error"], "usage")

    def test_information_over_the_bus_one_station_at_a_time(self):
        rc, out, err = self.run_ctl("--json-lines", "info", "access-count", "-s", "FCS020[1-3]",
                                    "-j", "8")
        self.assertEqual(rc, 0, err)
        objects = self.lines_json(out)
        self.assertEqual([o["address"] for o in objects], ["0x0201", "0x0202", "0x0203"])
        for o in objects:
            self.assertEqual(o["record_count"], 3)
            self.assertEqual(len(o["rows"]), 3)
            self.assertEqual(o["station"]["lookup"], "PJT/FCS020" + o["address"][-1])


class ChangeTest(FleetCase):
    SUBNET = 2

    def test_a_pattern_that_widens_to_the_plant_changes_nothing(self):
        for sel in (["-s", "*"], ["-s", "FCS*"], ["-s", "FCS0101..FCS0206"]):
            rc, out, err = self.run_ctl("status", "set", "sleep", *sel)
            self.assertEqual(rc, 2, sel)
            self.assertIn("--all", err)
        self.assertEqual(set(self.statuses().values()), {4})

    def test_dry_run_lists_and_calls_nothing(self):
        rc, out, err = self.run_ctl("stop", "--tcp", "-s", "FCS020*", "--dry-run")
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(out.splitlines()), 6)
        self.assertIn("PJT/FCS0203 (%s, domain 2 station 3)" % self.ip(3, 1), out)
        rc, out, _ = self.run_ctl("--json-lines", "status", "set", "sleep", "--all", "--dry-run")
        self.assertEqual(rc, 0)
        self.assertEqual(len(self.lines_json(out)), 8)
        self.assertEqual(set(self.statuses().values()), {4})

    def test_a_selection_changes_just_its_stations(self):
        rc, out, err = self.run_ctl("status", "set", "sleep", "-s", "FCS020[2-4]")
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(out.splitlines()), 3)
        s = self.statuses()
        self.assertEqual([n for n, v in sorted(s.items()) if v == 3],
                         ["FCS0202", "FCS0203", "FCS0204"])
        # --all means all: the station nobody serves fails, the others change.
        rc, out, err = self.run_ctl("--json-lines", "status", "set", "monitoring", "--all")
        self.assertEqual(rc, 1, err)
        self.assertEqual([o["ok"] for o in self.lines_json(out)], [True, False] + [True] * 6)
        self.assertEqual(set(self.statuses().values()), {4})


class StaleErrorTest(FleetCase):
    SUBNET = 6
    EXTRA_RANGE = "mng_status = 11\n"  # no simplified state: refused without a report

    def test_a_station_shows_no_error_of_the_one_before(self):
        # One thread serves both: FCS0301's refused connection is reported by
        # the library, FCS0201's unmapped status is not.
        rc, out, err = self.run_ctl("status", "state", "-s", "FCS0301", "-s", "FCS0201", "-j", "1")
        self.assertEqual(rc, 1, out + err)
        mine = [line for line in err.splitlines() if "FCS0201" in line]
        self.assertTrue(mine, err)
        self.assertTrue(any("0x20507007" in line for line in mine), err)
        self.assertFalse(any("Connect(" in line for line in mine), err)
        self.assertTrue(any("Connect(" in line for line in err.splitlines() if "FCS0301" in line))


class DeadlineTest(FleetCase):
    SUBNET = 4
    EXTRA_STATION = 'faults = ["no-answer"]\n'

    def test_a_silent_station_is_abandoned_at_the_deadline(self):
        start = time.monotonic()
        rc, out, err = self.run_ctl("--json-lines", "status", "get", "-s", "FCS0101",
                                    "-s", "FCS0201..FCS0206", deadline="2")
        self.assertLess(time.monotonic() - start, 15)
        self.assertEqual(rc, 3, out + err)
        objects = self.lines_json(out)
        self.assertEqual(self.names(objects), ["FCS0101", "FCS0201", "FCS0202", "FCS0203",
                                               "FCS0204", "FCS0205", "FCS0206"])
        self.assertEqual(objects[0]["error"], "deadline")
        self.assertTrue(objects[0]["started"])
        self.assertTrue(all(o["ok"] for o in objects[1:]))
        self.assertIn("deadline of 2 s passed", err)


if __name__ == "__main__":
    KESHCTL, KESHSIM = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
