"""keshctl and the package say the same thing of the same failure: the code's
name and meaning, the station's own result, the status the station was left
in; and they word the statuses, states and station results alike, from the
one table of each."""

from __future__ import annotations

import json
import subprocess

import pytest

import vrlkesh
from vrlkesh import codes

from test_plant import keshctl

pytestmark = pytest.mark.skipif(keshctl() is None, reason="keshctl is not built")

ONE = {"station": [{"name": "FCS0101", "ip": "127.0.0.11"}]}


def run_keshctl(*argv: str) -> dict:
    done = subprocess.run([keshctl(), "--json", *argv], capture_output=True, text=True, timeout=120)
    return json.loads(done.stdout.strip().splitlines()[-1])


# (what, keshsim arguments, set-up, keshctl command, the same through the package)
CASES = [
    ("a second stop", [], lambda fcs: fcs.stop(tcp=True), ["stop", "--tcp"],
     lambda fcs: fcs.stop(tcp=True)),
    ("a start of a running program", [], None, ["start", "--tcp"], lambda fcs: fcs.start(tcp=True)),
    ("an unload of what is not loaded", [], None, ["online", "unload", "NOPE"],
     lambda fcs: fcs.online_unload("NOPE")),
    ("a status that does not take", ["--fault=status-mismatch"], None, ["status", "set", "3"],
     lambda fcs: fcs.set_status(3)),
    ("a cut connection", ["--fault=close-after-header"], None, ["status", "get"], lambda fcs: fcs.status()),
    ("an offline load the station stops", ["--fault=close-after-header"], None,
     ["offline", "clean"], lambda fcs: fcs.clean_db()),
]


@pytest.mark.parametrize("what,args,setup,command,call", CASES, ids=[c[0] for c in CASES])
def test_keshctl_and_the_package_say_the_same(keshsim_factory, what, args, setup, command, call):
    sim = keshsim_factory(ONE, args)
    fcs = sim.stations["FCS0101"]
    if setup:
        setup(fcs)
    said = run_keshctl(*command, "-s", "FCS0101")
    assert said["ok"] is False, said
    with pytest.raises(vrlkesh.KeshError) as caught:
        call(fcs)
    e = caught.value
    assert (e.function, e.code, e.name, e.meaning) == (said["export"], said["result"], said["name"], said["meaning"])
    assert e.status_after == said.get("status_after")
    if e.error_text:
        assert e.error_text == said["library_error"]
    if said["name"].startswith("station result"):
        assert e.what == said["meaning"]


def test_local_checks_refuse_alike(keshsim, tmp_path):
    said = run_keshctl("offline", "send-uca", "NOPE", str(tmp_path), "-s", "FCS0101")
    with pytest.raises(vrlkesh.LocalFileError) as caught:
        keshsim.stations["FCS0101"].send_uca("NOPE", tmp_path)
    assert said["error"] == "missing-file" and said["missing"] == caught.value.missing


# The station takes statuses 1..10; a plant can start one in any other.
ODD = {"station": [{"name": "FCS0101", "ip": "127.0.0.11"},
                   {"name": "ODD0101", "ip": "127.0.0.12", "number": 2, "mng_status": 300}]}


@pytest.mark.keshsim(plant=ODD)
def test_statuses_and_states_are_worded_alike(keshsim):
    for value in [*range(1, 11), 300]:
        name = "ODD0101" if value == 300 else "FCS0101"
        fcs = keshsim.stations[name]
        if value != 300:
            fcs.set_status(value)
        said = run_keshctl("status", "get", "-s", name)
        assert (said["status"], said["status_name"]) == (value, vrlkesh.status_words(value))
        state = vrlkesh.state_of(value)
        if state is None:
            with pytest.raises(vrlkesh.StationError):
                fcs.state()
            continue
        said = run_keshctl("status", "state", "-s", name)
        assert fcs.state() == state == said["state"]
        assert said["state_name"] == vrlkesh.state_words(state)
    assert vrlkesh.MngStatus.OFFLINE_LOAD.words == "offline load"


LABELS = {"START_STOP": "start or stop", "TRANSFER": "file transfer", "ONLINE_LOAD": "online load entry"}


def test_station_results_are_worded_alike():
    for r in codes.STATION_RESULTS:
        [said] = run_keshctl("explain", str(r.value))["codes"]
        assert f"{LABELS[r.family]}: {r.meaning}" in said["notes"], (r, said["notes"])
