"""Stations by name from a plant file: the file keshsim runs and the lookup
of keshctl -s."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest

import vrlkesh
from vrlkesh.keshsim import find_keshsim

from conftest import build_dir

PLANT = """
[[station]]
project = "PJA"
name = "FCS0101"
ip = "127.0.0.21"

[[station]]
project = "PJB"
name = "FCS0101"
ip = "127.0.0.22"
number = 2

[[station]]
name = "LONE"
ip = "127.0.0.23"
domain = 3
number = 9

[[station_range]]
count = 70
name = "R{index:03}"
first_ip = "127.0.1.250"
domain = 5
number = 60
"""


def keshctl() -> str | None:
    b = build_dir()
    candidate = b / "cli" / "keshctl" if b else None
    if candidate and candidate.is_file():
        return str(candidate)
    from shutil import which

    return which("keshctl")


def keshctl_station(plant: Path, lookup: str) -> dict | None:
    """The station keshctl resolves for -s LOOKUP (None when it refuses)."""
    program = keshctl()
    done = subprocess.run(
        [program, "--plant", str(plant), "--json", "status", "get", "-s", lookup],
        capture_output=True, text=True, timeout=30,
    )
    if done.returncode == 2:
        return None
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])["station"]


LOOKUPS = ["PJA/FCS0101", "PJB/FCS0101", "LONE", "PJT/LONE", "R001", "R006", "R070", "FCS0101",
           "NONE", "PJA/LONE"]


@pytest.mark.skipif(keshctl() is None, reason="keshctl is not built")
@pytest.mark.keshsim(plant=PLANT)
def test_lookup_is_the_one_of_keshctl(keshsim):
    assert {"PJA/FCS0101", "PJB/FCS0101", "LONE", "R070"} <= set(keshsim.stations)
    for lookup in LOOKUPS:
        want = keshctl_station(keshsim.plant_path, lookup)
        if want is None:
            with pytest.raises(vrlkesh.PlantError):
                vrlkesh.Station.from_plant(lookup, keshsim.plant_path)
            continue
        got = vrlkesh.Station.from_plant(lookup, keshsim.plant_path)
        assert (got.project, got.station, got.ip, got.domain, got.number) == (
            want["project"], want["station"], want["ip"], want["domain"], want["number"]
        ), lookup
        assert got.status() == 4


def test_range_numbering_and_addresses():
    stations = vrlkesh.parse_plant(PLANT)
    r = {s.name: s for s in stations if s.name.startswith("R")}
    assert (r["R001"].domain, r["R001"].number, r["R001"].ip) == (5, 60, "127.0.1.250")
    assert (r["R005"].domain, r["R005"].number, r["R005"].ip) == (5, 64, "127.0.1.254")
    assert (r["R006"].domain, r["R006"].number, r["R006"].ip) == (6, 1, "127.0.1.255")
    assert r["R007"].ip == "127.0.2.0"
    assert r["R005"].address == 0x0540


def test_plant_from_the_environment_and_the_built_in_plant(tmp_path, monkeypatch):
    plant = tmp_path / "plant.toml"
    plant.write_text(PLANT)
    monkeypatch.setenv("KESHCTL_PLANT", str(plant))
    assert vrlkesh.Station.from_plant("LONE").ip == "127.0.0.23"
    monkeypatch.delenv("KESHCTL_PLANT")
    monkeypatch.delenv("KESHSIM_PLANT", raising=False)
    monkeypatch.setenv("KESHSIM", find_keshsim(build_dir=os.fspath(build_dir()) if build_dir() else None))
    fcs = vrlkesh.Station.from_plant("FCS0101")  # keshsim's built-in plant
    assert (fcs.project, fcs.ip, fcs.domain, fcs.number) == ("PJT", "127.0.0.11", 1, 1)


@pytest.mark.parametrize("text,message", [
    ('[[station]]\nname = "A"\n', "'ip' is missing"),
    ('[[station]]\nname = "A"\nip = "10.0.0.1"\n', "loopback"),
    ('[[station]]\nname = "A"\nip = "127.0.0.1"\n[[station]]\nname = "B"\nip = "127.0.0.1"\nnumber = 2\n', "used by another"),
    ('[[station]]\nname = "A"\nip = "127.0.0.1"\ndomain = 65\n', "1..64"),
    ('[[station_range]]\ncount = 2\nname = "A{bad}"\nfirst_ip = "127.0.0.1"\n', "unknown field"),
    ("station = 3\n", "array of tables"),
    ("[[station\n", "line"),
])
def test_bad_plants_are_refused_with_the_place(text, message):
    with pytest.raises(vrlkesh.PlantError, match=message):
        vrlkesh.parse_plant(text)
