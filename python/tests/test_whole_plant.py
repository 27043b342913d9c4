"""Whole plants: the read calls of every station over a bounded pool, each
station with its own result or error."""

from __future__ import annotations

import threading

import pytest

import vrlkesh

PLANT = {
    "station": [{"name": "SLEEPY", "ip": "127.0.0.9", "domain": 9, "number": 9, "mng_status": 3,
                 "key_code": 7}],
    "station_range": [{"count": 40, "name": "FCS{domain:02}{number:02}", "first_ip": "127.0.4.1"}],
}


@pytest.mark.keshsim(plant=PLANT)
def test_every_station_answers_and_one_failure_hides_none_of_the_others(keshsim):
    stations = dict(keshsim.stations)
    # One that nothing answers, one the library refuses before trying.
    stations["GONE"] = vrlkesh.Station("PJT", "GONE", f"127.{keshsim.block}.9.99")
    stations["NOIP"] = vrlkesh.Station("PJT", "NOIP", None)
    with vrlkesh.Plant(stations, workers=8) as plant:
        status = plant.status()
        state = plant.state()
        word = plant.status_word()
        key = plant.state_and_key_code()
    assert list(status) == list(stations) and len(status) == 43
    assert set(status.errors) == {"GONE", "NOIP"}
    assert isinstance(status.errors["GONE"], vrlkesh.NoConnectionError)
    assert isinstance(status.errors["NOIP"], vrlkesh.InvalidArgumentError)
    assert f"127.{keshsim.block}.9.99" in status.errors["GONE"].error_text  # this thread's text
    assert status.results == {name: 3 if name == "SLEEPY" else 4 for name in stations if name in status.results}
    assert len(status.results) == 41 and not status.ok
    assert state.results["SLEEPY"] == 3 and state.results["FCS0140"] == 2
    assert word.results["SLEEPY"] == vrlkesh.StatusWord(3, 7)
    assert key.results["SLEEPY"] == vrlkesh.StateAndKeyCode(3, 7)
    with pytest.raises(vrlkesh.NoConnectionError):
        status["GONE"]
    assert status["FCS0105"] == 4
    with pytest.raises(ExceptionGroup) as group:
        status.check()
    assert len(group.value.exceptions) == 2
    assert group.value.subgroup(vrlkesh.NoConnectionError).exceptions == (status.errors["GONE"],)


def test_the_simulator_s_plant_and_its_plant_file(keshsim):
    from_file = vrlkesh.Plant.from_file(keshsim.plant_path)
    simulated = vrlkesh.Plant.from_simulator(keshsim)
    assert list(from_file) == list(simulated) == list(keshsim.stations)
    assert from_file.status().check().results == simulated.status().results
    counts = simulated.access_counts()
    assert counts.ok and [r.data for r in counts["FCS0101"]][0] == "FIC100.PV"
    assert simulated.map(lambda s: s.number).results == {n: s.number for n, s in keshsim.stations.items()}


def test_the_pool_is_bounded():
    workers, active, most, calls = 3, 0, 0, 0
    lock = threading.Lock()
    first_round = threading.Barrier(workers)

    def call(station: vrlkesh.Station) -> str:
        nonlocal active, most, calls
        with lock:
            active += 1
            most = max(most, active)
            calls += 1
            first = calls <= workers
        if first:
            # The first calls are held until all workers are in one: the
            # bound is reached, and a thread more would show here.
            first_round.wait(timeout=30)
        with lock:
            active -= 1
        return station.station

    stations = [vrlkesh.Station("PJT", f"S{i}", "127.0.0.1") for i in range(9)]
    reading = vrlkesh.Plant(stations, workers=workers).map(call)
    assert reading.ok and list(reading.results.values()) == [f"S{i}" for i in range(9)]
    assert most == workers
