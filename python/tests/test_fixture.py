"""The keshsim fixture itself: plants as mappings or text, a block of
addresses of its own, stopped by pid even when the test fails."""

from __future__ import annotations

import ipaddress
import os
import subprocess
import sys
import textwrap
from importlib.metadata import entry_points

import pytest

import vrlkesh

PLUGIN_ARGS = [] if any(ep.name == "vrlkesh" for ep in entry_points(group="pytest11")) else [
    "-p", "vrlkesh.pytest_plugin"]


def in_block(ip: str, block: int) -> bool:
    return ipaddress.IPv4Address(ip) in ipaddress.IPv4Network(f"127.{block}.0.0/16")


@pytest.mark.keshsim(
    plant='[[station]]\nname = "TXT0101"\nip = "127.0.3.4"\nmng_status = 7\n',
    args=["--log-level", "debug"],
)
def test_plant_as_toml_text_moved_into_the_block(keshsim):
    station = keshsim.stations["TXT0101"]
    assert station.ip == f"127.{keshsim.block}.3.4"
    assert station.status() == vrlkesh.MngStatus.OFFLINE_LOAD
    assert os.environ["PYX_BUS_DIR"] == str(keshsim.bus_dir)
    assert "keshsim ready" in keshsim.output()


def test_default_plant_and_its_folders(keshsim):
    assert set(keshsim.stations) == {"FCS0101", "FCS0102", "FCS0201", "SIM0101"}
    assert all(in_block(s.ip, keshsim.block) for s in keshsim.stations.values())
    assert keshsim["PJT/FCS0102"] == keshsim.stations["FCS0102"]
    for folder in (keshsim.data_dir, keshsim.log_dir, keshsim.sim_root, keshsim.bus_dir):
        assert folder.is_dir()
    with pytest.raises(vrlkesh.PlantError):
        keshsim.station("NOSUCH")
    assert "PJT/FCS0101" in keshsim.list_stores("FCS0101")


def test_two_processes_take_different_blocks(keshsim):
    # A second simulator started by another process while this one runs.
    code = textwrap.dedent("""
        import sys
        from vrlkesh.keshsim import KeshSim
        with KeshSim() as sim:
            print(sim.block, sim.stations["FCS0101"].status(), flush=True)
            sys.stdin.read()
    """)
    other = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = other.stdout.readline().split()
        assert line, "the other simulator did not start"
        assert int(line[0]) != keshsim.block and line[1] == "4"
        assert keshsim.stations["FCS0101"].status() == 4
    finally:
        other.stdin.close()
        assert other.wait(30) == 0


def test_keshsim_is_stopped_when_the_test_fails(tmp_path):
    pid_file = tmp_path / "pid"
    test = tmp_path / "test_inner.py"
    test.write_text(textwrap.dedent(f"""
        def test_fails(keshsim):
            open({str(pid_file)!r}, "w").write(f"{{keshsim.pid}} {{keshsim.bus_dir}}")
            assert keshsim.stations["FCS0101"].status() == 3, "meant to fail"
    """))
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *PLUGIN_ARGS, str(test)],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
    )
    assert done.returncode == 1, done.stdout + done.stderr
    assert "meant to fail" in done.stdout
    pid, bus = pid_file.read_text().split()
    with pytest.raises(ProcessLookupError):
        os.kill(int(pid), 0)
    assert not os.path.exists(bus)


def test_a_plant_keshsim_refuses_fails_the_start_with_its_message(keshsim_factory):
    with pytest.raises(vrlkesh.PlantError, match="fault 'no-such-fault'"):
        keshsim_factory({"station": [{"name": "BAD", "ip": "127.0.0.1", "faults": ["no-such-fault"]}]})


def test_a_range_that_would_leave_the_block_is_refused(keshsim_factory):
    plant = {"station_range": [{"count": 10, "name": "R{index}", "first_ip": "127.0.255.250"}]}
    with pytest.raises(vrlkesh.PlantError, match="run out of the block"):
        keshsim_factory(plant)


def test_an_unknown_station_names_the_near_ones(keshsim):
    with pytest.raises(KeyError) as caught:
        keshsim.stations["FCS0199"]
    assert isinstance(caught.value, vrlkesh.UnknownStationError)
    assert str(caught.value) == (
        "no station 'FCS0199' in the simulator's plant; did you mean PJT/FCS0101, PJT/FCS0102?")
    assert keshsim.stations["PJT/FCS0101"] is keshsim.stations["FCS0101"]
    with pytest.raises(KeyError, match="did you mean PJT/FCS0101, PJT/FCS0102, PJT/FCS0201, PJT/SIM0101"):
        keshsim.stations["XYZ"]  # nothing near: a small plant is named whole
    assert "FCS0199" not in keshsim.stations and keshsim.stations.get("FCS0199") is None


@pytest.mark.parametrize("spec,blocks", [
    ("150", [150]), ("150-152", [150, 151, 152]), ("127.150-127.152", [150, 151, 152]),
    ("127.150.0.0/16", [150]), ("7, 9-10", [7, 9, 10]), ([3, 4], [3, 4]),
])
def test_address_blocks_of_a_lab(spec, blocks):
    assert vrlkesh.keshsim.parse_blocks(spec) == blocks


@pytest.mark.parametrize("spec", ["300", "5-3", "10.1.0.0/16", "a-b", ","])
def test_address_blocks_that_are_none(spec):
    with pytest.raises(vrlkesh.keshsim.KeshSimError):
        vrlkesh.keshsim.parse_blocks(spec)


def test_the_default_blocks_and_the_environment(monkeypatch):
    monkeypatch.delenv("VRLKESH_KESHSIM_BLOCK", raising=False)
    assert vrlkesh.keshsim.parse_blocks(None) == list(range(100, 200))
    monkeypatch.setenv("VRLKESH_KESHSIM_BLOCK", "201-202")
    assert vrlkesh.keshsim.parse_blocks(None) == [201, 202]


@pytest.mark.keshsim(block="210-219")
def test_the_marker_chooses_the_block(keshsim):
    assert 210 <= keshsim.block <= 219
    assert all(in_block(s.ip, keshsim.block) for s in keshsim.stations.values())
    assert keshsim.stations["FCS0101"].status() == 4


def test_the_block_from_the_option_the_environment_and_the_ini_file(tmp_path):
    test = tmp_path / "test_block.py"
    test.write_text(textwrap.dedent("""
        def test_block(keshsim):
            assert keshsim.stations["FCS0101"].status() == 4
            print("BLOCK", keshsim.block)
    """))
    env = {k: v for k, v in os.environ.items() if k != "VRLKESH_KESHSIM_BLOCK"}

    def block(*args: str, ini: str | None = None, **extra: str) -> int:
        (tmp_path / "pytest.ini").write_text(f"[pytest]\nkeshsim_block = {ini}\n" if ini else "[pytest]\n")
        done = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", *PLUGIN_ARGS, *args, str(test)],
            capture_output=True, text=True, timeout=120, cwd=tmp_path, env={**env, **extra},
        )
        assert done.returncode == 0, done.stdout + done.stderr
        return int(done.stdout.split("BLOCK ")[1].split()[0])

    assert 220 <= block("--keshsim-block=220-229") <= 229
    assert 230 <= block(ini="230-239") <= 239
    assert 240 <= block(ini="230-239", VRLKESH_KESHSIM_BLOCK="240-249") <= 249
    assert 220 <= block("--keshsim-block=220-229", VRLKESH_KESHSIM_BLOCK="240-249") <= 229
