"""Stations by name from a plant file: read by keshsim's own reader, found by
the lookup of keshctl -s."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest

import vrlkesh
from vrlkesh.keshsim import find_keshsim, read_plant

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


def keshctl_station(plant: Path | None, lookup: str) -> dict | str:
    """The station keshctl resolves for -s LOOKUP (whether or not it answers
    there), or its refusal."""
    program = keshctl()
    done = subprocess.run(
        [program, *(["--plant", str(plant)] if plant else []), "--json", "status", "get", "-s", lookup],
        capture_output=True, text=True, timeout=30,
    )
    said = json.loads(done.stdout.strip().splitlines()[-1])
    if done.returncode == 2:
        return said["message"]
    return said["station"]


# Names, PROJECT/NAME, names a range made, and typos of each.
LOOKUPS = ["PJA/FCS0101", "PJB/FCS0101", "LONE", "PJT/LONE", "R001", "R006", "R070", "FCS0101",
           "NONE", "PJA/LONE", "LONR", "lone", "R71", "R0070", "PJA/FCS0110", "PJC/FCS0101",
           "FCS01011", "R", "PJB/", "/LONE"]


def package_station(plant: Path | None, lookup: str) -> dict | str:
    try:
        got = vrlkesh.Station.from_plant(lookup, plant)
    except vrlkesh.PlantError as e:
        # The same words, but for the last hint: keshctl's names its own command.
        return str(e)
    return {"project": got.project, "station": got.station, "ip": got.ip, "domain": got.domain,
            "number": got.number}


def _without_hint(answer: dict | str) -> dict | str:
    return answer.rsplit(" (", 1)[0] if isinstance(answer, str) and answer.endswith(")") else answer


@pytest.mark.skipif(keshctl() is None, reason="keshctl is not built")
@pytest.mark.keshsim(plant=PLANT)
def test_lookup_is_the_one_of_keshctl(keshsim):
    assert {"PJA/FCS0101", "PJB/FCS0101", "LONE", "R070"} <= set(keshsim.stations)
    answers = {}
    for lookup in LOOKUPS:
        want = keshctl_station(keshsim.plant_path, lookup)
        got = package_station(keshsim.plant_path, lookup)
        answers[lookup] = (_without_hint(want), _without_hint(got))
    assert {k: v[1] for k, v in answers.items()} == {k: v[0] for k, v in answers.items()}
    assert "did you mean PJT/LONE?" in answers["LONR"][0]
    assert vrlkesh.Station.from_plant("R006", keshsim.plant_path).status() == 4


@pytest.mark.skipif(keshctl() is None, reason="keshctl is not built")
def test_lookup_in_the_built_in_plant_is_the_one_of_keshctl(monkeypatch):
    monkeypatch.delenv("KESHCTL_PLANT", raising=False)
    monkeypatch.delenv("KESHSIM_PLANT", raising=False)
    monkeypatch.setenv("KESHSIM", find_keshsim(build_dir=os.fspath(build_dir()) if build_dir() else None))
    for lookup in ["FCS0101", "SIM0101", "FCS0199", "XYZ", "PJT/FCS0201"]:
        assert _without_hint(package_station(None, lookup)) == _without_hint(keshctl_station(None, lookup))
    with pytest.raises(KeyError):  # an unknown name is a KeyError too
        vrlkesh.Station.from_plant("FCS0199")


def test_plants_of_real_stations_are_read_as_keshctl_reads_them(tmp_path):
    plant = tmp_path / "real.toml"
    plant.write_text('[[station]]\nname = "REAL01"\nip = "192.0.2.10"\n')
    assert vrlkesh.Station.from_plant("REAL01", plant).ip == "192.0.2.10"
    with pytest.raises(vrlkesh.PlantError, match="loopback"):  # keshsim serves loopback only
        vrlkesh.parse_plant(plant.read_text())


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


BAD_PLANTS = [
    '[[station]]\nname = "A"\n',
    '[[station]]\nname = "A"\nip = "10.0.0.1"\n',
    '[[station]]\nname = "A"\nip = "127.0.0.1"\n[[station]]\nname = "B"\nip = "127.0.0.1"\nnumber = 2\n',
    '[[station]]\nname = "A"\nip = "127.0.0.1"\ndomain = 65\n',
    '[[station_range]]\ncount = 2\nname = "A{bad}"\nfirst_ip = "127.0.0.1"\n',
    "station = 3\n",
    "[[station\n",
    # Refused by keshsim, taken by the package's own reader of before.
    '[[station]]\nname = "A"\nip = "127.0.0.1"\nnumbr = 3\n',
    '[[station]]\nname = "A"\nip = "127.0.0.1"\n[[station]]\nname = "A"\nip = "127.0.0.2"\nnumber = 2\n',
    '[[station]]\nname = "A"\nip = "127.0.0.1"\n[station.memory]\nprogramm = []\n',
    "",
]


@pytest.mark.parametrize("text", BAD_PLANTS)
def test_bad_plants_are_refused_as_keshsim_refuses_them(tmp_path, text):
    plant = tmp_path / "plant.toml"
    plant.write_text(text)
    program = find_keshsim(build_dir=os.fspath(build_dir()) if build_dir() else None)
    started = subprocess.run([program, "--foreground", "--plant", str(plant)], capture_output=True,
                             text=True, timeout=30, env={**os.environ, "PYX_BUS_DIR": str(tmp_path)})
    assert started.returncode == 2, started.stdout
    with pytest.raises(vrlkesh.PlantError) as refused:
        read_plant(plant)
    assert "keshsim: " + str(refused.value) == started.stderr.strip()
    with pytest.raises(vrlkesh.PlantError) as from_text:
        vrlkesh.parse_plant(text)
    assert str(from_text.value) == str(refused.value).replace(str(plant), "the plant text")
