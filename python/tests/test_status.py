"""Management status, key code, simplified state and setting the status."""

from __future__ import annotations

import pytest

import vrlkesh

PLANT = {
    "station": [
        {"name": "FCS0101", "ip": "127.0.0.11", "mng_status": 3, "key_code": 7},
        {"name": "FCS0102", "ip": "127.0.0.12", "number": 2},
    ]
}


@pytest.mark.keshsim(plant=PLANT)
def test_status_key_code_state_and_set(keshsim):
    fcs = keshsim.stations["FCS0101"]
    assert fcs.status() == vrlkesh.MngStatus.SLEEP
    assert fcs.status_word() == (3, 7)
    state = fcs.state()
    assert fcs.state_and_key_code() == (state, 7)

    fcs.set_status(vrlkesh.MngStatus.MONITORING)
    assert fcs.status() == 4
    assert fcs.state() != state  # sleeping and monitoring have different states
    # The other station keeps its own status.
    assert keshsim.stations["FCS0102"].status() == 4
    vrlkesh.check_status()


def test_status_of_a_station_built_by_hand(keshsim):
    fcs = keshsim.stations["FCS0101"]
    again = vrlkesh.Station(project=fcs.project, station=fcs.station, ip=fcs.ip, domain=1, number=1)
    assert again == fcs
    assert again.status() == 4
