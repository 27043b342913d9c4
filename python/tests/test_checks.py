"""The checks before an export that changes a station: a table of folder
layouts run through keshctl and through the package gives the same verdict
(which files are missing, or that the call went on) for each."""

from __future__ import annotations

import json
import subprocess
import warnings
from pathlib import Path

import pytest

import vrlkesh

from conftest import TESTDATA_DLL
from test_plant import keshctl

DLL = TESTDATA_DLL.read_bytes()


def dll(path: str):
    return lambda d: _write(d / path, DLL)


def _write(path: Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def folder(path: str):
    return lambda d: (d / path).mkdir(parents=True)


def files(*paths: str, data: bytes = b"station data\n"):
    def make(d: Path) -> None:
        for p in paths:
            _write(d / p, data)
    return make


# (what, keshctl command before -s, the same call through the package, station, layout)
UCA = (["offline", "send-uca", "MYUCA"], lambda st, d: st.send_uca("MYUCA", d))
DB = (["offline", "send-db"], lambda st, d: st.send_db(d))
SYSTEM = (["offline", "send-system"], lambda st, d: st.send_system(d))
DELETE = (["offline", "delete-system"], lambda st, d: st.delete_system_files(d))
ONLINE = (["online", "load", "MYUCA"], lambda st, d: st.online_load("MYUCA", d))
SIM_ONLINE = (["online", "load", "--sim", "MYUCA"], lambda st, d: st.online_load("MYUCA", d, simulator=True))

CASES = [
    ("uca as named", UCA, "FCS0101", dll("Release/MYUCA.DLL")),
    ("uca in other letter case", UCA, "FCS0101", dll("release/myuca.dll")),
    ("uca empty", UCA, "FCS0101", files("Release/MYUCA.DLL", data=b"")),
    ("uca without Release", UCA, "FCS0101", files("OTHER.TXT")),
    ("uca Release is a file", UCA, "FCS0101", files("Release")),
    ("uca is a folder", UCA, "FCS0101", folder("Release/MYUCA.DLL")),
    ("uca of another name", UCA, "FCS0101", dll("Release/OTHER.DLL")),
    ("db both", DB, "FCS0101", files("SFDATA.L", "SFDATA.A")),
    ("db in other letter case", DB, "FCS0101", files("sfdata.l", "Sfdata.A")),
    ("db without SFDATA.A", DB, "FCS0101", files("SFDATA.L")),
    ("db without either", DB, "FCS0101", files("README")),
    ("system", SYSTEM, "FCS0102", files("SIM/SYS1.DAT")),
    ("system sim in lower case", SYSTEM, "FCS0102", files("sim/SYS1.DAT")),
    ("system without SIM", SYSTEM, "FCS0102", files("SFDATA.L")),
    ("system SIM is a file", SYSTEM, "FCS0102", files("SIM")),
    ("delete without SIM", DELETE, "FCS0102", files("SFDATA.L")),
    ("delete", DELETE, "FCS0102", files("SIM/SYS1.DAT")),
    ("online load", ONLINE, "FCS0101", dll("Release/MYUCA.DLL")),
    ("online load without the dll", ONLINE, "FCS0101", files("Release/README")),
    ("simulator load", SIM_ONLINE, "SIM0101", dll("Release/MYUCA.DLL")),
    ("simulator load on no simulator", SIM_ONLINE, "FCS0101", dll("Release/MYUCA.DLL")),
    ("simulator load without the dll", SIM_ONLINE, "SIM0101", files("x")),
]


def keshctl_verdict(command: list[str], folder: Path, station: str) -> tuple[str, ...] | str:
    done = subprocess.run([keshctl(), "--json", *command, str(folder), "-s", station],
                          capture_output=True, text=True, timeout=120)
    said = json.loads(done.stdout.strip().splitlines()[-1])
    if said.get("error") == "missing-file":
        # keshctl says more of the simulator's folder; the package in its message.
        return tuple(m.split(" (")[0] for m in said["missing"])
    return "went on"


def package_verdict(call, station: vrlkesh.Station, folder: Path) -> tuple[str, ...] | str:
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", vrlkesh.EmptyFileWarning)
            call(station, folder)
    except vrlkesh.LocalFileError as e:
        if e.missing:
            assert "nothing was sent and the station was not touched" in str(e)
            return tuple(e.missing)
    except vrlkesh.KeshError:
        pass  # the station took the call and it failed there: past the check
    return "went on"


@pytest.mark.skipif(keshctl() is None, reason="keshctl is not built")
def test_the_same_verdict_as_keshctl(keshsim, tmp_path):
    (keshsim.simulator_folder("SIM0101") / "WexSim" / "Uca").mkdir(parents=True, exist_ok=True)
    verdicts = {}
    for i, (what, (command, call), station, layout) in enumerate(CASES):
        d = tmp_path / f"case{i}"
        d.mkdir()
        layout(d)
        want = keshctl_verdict(command, d, station)
        got = package_verdict(call, keshsim.stations[station], d)
        verdicts[what] = (want, got)
    assert {w: v[1] for w, v in verdicts.items()} == {w: v[0] for w, v in verdicts.items()}
    # The table shows both verdicts.
    assert {v[0] == "went on" for v in verdicts.values()} == {True, False}
    assert verdicts["uca without Release"][0] == (f"{tmp_path}/case3/Release/MYUCA.DLL",)
    assert verdicts["simulator load on no simulator"][0][0].endswith("/WexSim/Uca/")


def test_an_empty_file_is_sent_with_a_warning(keshsim, tmp_path):
    files("Release/MYUCA.DLL", data=b"")(tmp_path)
    with pytest.warns(vrlkesh.EmptyFileWarning, match="MYUCA.DLL is empty"):
        try:
            keshsim.stations["FCS0101"].send_uca("MYUCA", tmp_path)
        except vrlkesh.KeshError as e:
            assert not e.missing
