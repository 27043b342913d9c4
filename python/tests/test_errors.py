"""Failures raise the exception of their kind with the code, its name and
meaning from the code table, and the library's error text."""

from __future__ import annotations

import pickle
from pathlib import Path

import pytest

import vrlkesh
from vrlkesh import codes, errors
from vrlkesh._codedef import parse_code_table

from conftest import SOURCE

ONE = {"station": [{"name": "FCS0101", "ip": "127.0.0.11"}]}


def _station(sim, **change):
    s = sim.stations["FCS0101"]
    values = dict(project=s.project, station=s.station, ip=s.ip, domain=s.domain, number=s.number)
    values.update(change)
    return vrlkesh.Station(**values)


# (what, keshsim arguments, the call, exception class, code name or value)
CASES = [
    ("nothing listens", [], lambda sim: _station(sim, ip=f"127.{sim.block}.9.99").status(),
     vrlkesh.NoConnectionError, "VRLERR_KESHCTRL_CONNECT"),
    ("cut after the header", ["--fault=close-after-header"], lambda sim: _station(sim).status(),
     vrlkesh.NoConnectionError, "VRLERR_KESHCTRL_SOCKET"),
    ("no station on the bus", [], lambda sim: _station(sim, domain=9, number=9).start(),
     vrlkesh.NotDeliveredError, "VRLERR_KESHCTRL_NODEST"),
    ("wrong header mark", ["--fault=bad-mark"], lambda sim: _station(sim).status(),
     vrlkesh.StationError, "VRLERR_KESHCTRL_INVALIDANSWER"),
    ("status did not take", ["--fault=status-mismatch"], lambda sim: _station(sim).set_status(3),
     vrlkesh.StationError, "VRLERR_KESHCTRL_STATUSMISMATCH"),
    ("station's own result", ["--fault=station-result=0x1234"],
     lambda sim: _station(sim).start(tcp=True), vrlkesh.StationError, 0x1234),
    ("empty project", [], lambda sim: _station(sim, project="").start(),
     vrlkesh.InvalidArgumentError, "VRLERR_COMMON_INVALIDPROJECT"),
    ("empty station", [], lambda sim: _station(sim, station="").start(),
     vrlkesh.InvalidArgumentError, "VRLERR_COMMON_INVALIDSTATION"),
    ("domain 65", [], lambda sim: _station(sim, domain=65).start(),
     vrlkesh.InvalidArgumentError, "VRLERR_COMMON_INVALIDNUMBER"),
    ("program name too long", [], lambda sim: vrlkesh.find_custom_program("/nonexistent", "P" * 17),
     vrlkesh.InvalidArgumentError, "VRLERR_KESHCTRL_NAMETOOLONG"),
    ("no DLL", [], lambda sim: _station(sim).send_uca("NODLL", "/nonexistent"),
     vrlkesh.LocalFileError, "VRLERR_KESHCTRL_FILE"),
]

# The custom program exports report no error of their own to the log service.
WITHOUT_TEXT = {"program name too long"}


@pytest.mark.parametrize("what,args,call,cls,code", CASES, ids=[c[0] for c in CASES])
def test_failures_raise_their_kind_with_code_name_and_text(keshsim_factory, what, args, call, cls, code):
    sim = keshsim_factory(ONE, args)
    with pytest.raises(cls) as caught:
        call(sim)
    e = caught.value
    assert isinstance(e, vrlkesh.KeshError)
    if isinstance(code, str):
        row = codes.by_name(code)
        assert (e.code, e.name, e.meaning) == (row.value, row.name, row.meaning)
        assert row.name in str(e) and row.meaning in str(e)
        if what not in WITHOUT_TEXT:
            # The library's own text for this failure, recorded on this thread.
            assert e.error_text, "the library recorded no error text"
    else:
        # A station's result is passed on as it came, with no text of the library's.
        assert (e.code, e.name, e.error_text) == (code, None, None)
    assert e.function.startswith(("VRL", "Check"))
    again = pickle.loads(pickle.dumps(e))
    assert type(again) is type(e) and again.code == e.code and again.error_text == e.error_text


def test_the_error_text_names_the_peer(keshsim):
    with pytest.raises(vrlkesh.NoConnectionError) as e:
        _station(keshsim, ip=f"127.{keshsim.block}.9.99").status()
    assert f"127.{keshsim.block}.9.99" in e.value.error_text
    assert isinstance(e.value.error_text, vrlkesh.KeshText)


def test_codes_come_from_the_one_table_and_each_has_a_kind():
    table = parse_code_table((SOURCE / "include" / "VRLKESHCtrl_codes.def").read_text())
    assert [tuple(c) for c in codes.TABLE] == table
    assert codes.VRLERR_KESHCTRL_CONNECT == codes.by_name("VRLERR_KESHCTRL_CONNECT").value  # type: ignore[attr-defined]
    for row in codes.TABLE[1:]:
        assert row.name in errors.KIND_BY_NAME, f"{row.name} has no exception kind"
    assert set(errors.KIND_BY_NAME) <= {c.name for c in codes.TABLE}
    assert errors.error_class(codes.code_value("VRLERR_KESHCTRL_TIMEOUT")) is vrlkesh.KeshTimeoutError


def test_an_operating_system_error_is_told_from_a_code_of_the_same_value():
    # Directory creation passes access denied (5) on as 0x20507005, the value
    # of VRLERR_KESHCTRL_NODEST.
    err = errors.error_class(0x20507005, "MakeDirectory")("MakeDirectory", 0x20507005)
    assert isinstance(err, vrlkesh.LocalFileError)
    assert err.name == "VRLERR_KESHCTRL_SYSTEM+5"
    assert errors.error_class(0x20507005, "VRLStartKESH") is vrlkesh.NotDeliveredError
    # The codes custom install returns itself keep their names.
    assert errors.error_class(0x20507015, "MakeDirectory") is vrlkesh.LocalFileError
    assert codes.describe(0x20507015, "MakeDirectory").name == "VRLERR_KESHCTRL_COPYFAILED"
    assert errors.error_class(0xFFFFFFFF) is vrlkesh.KeshError


def test_arguments_the_library_cannot_take_are_refused_before_the_call():
    with pytest.raises(ValueError):
        vrlkesh.Station("PJT", "FCS\0", "127.0.0.1").status()
    with pytest.raises(ValueError):
        vrlkesh.Station("PJT", "FCS😀", "127.0.0.1").status()
    with pytest.raises(ValueError):
        vrlkesh.Station("PJT", "FCS", "127.0.0.1", domain=-1).status()
    with pytest.raises(ValueError):
        vrlkesh.error_details(0x10000)
