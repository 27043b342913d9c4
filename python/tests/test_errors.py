"""Failures raise the exception of their kind, say what happened (and the
status a changing call left the station in), with the code, its name and
meaning from the code table, and the library's error text."""

from __future__ import annotations

import pickle

import pytest

import vrlkesh
from vrlkesh import codes, errors
from vrlkesh._codedef import parse_code_table, parse_station_results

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

# The custom program exports report no error of their own to the log service;
# a file found missing before the call leaves the library uncalled.
WITHOUT_TEXT = {"program name too long", "no DLL"}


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
        # What happened first, the code's name last; the library's text apart.
        assert str(e).startswith(f"{e.function}: {e.what}") and str(e).endswith(f"{row.name} (0x{row.value:08x})")
        assert e.what == row.meaning or what == "no DLL"
        if e.error_text:
            assert e.error_text not in str(e)
        if what not in WITHOUT_TEXT:
            # The library's own text for this failure, recorded on this thread.
            assert e.error_text, "the library recorded no error text"
    else:
        # A station's result is passed on as it came, with no text of the library's.
        assert (e.code, e.name, e.error_text) == (code, None, None)
    assert e.function.startswith(("VRL", "Check"))
    again = pickle.loads(pickle.dumps(e))
    assert type(again) is type(e) and again.code == e.code and again.error_text == e.error_text
    assert str(again) == str(e) and again.missing == e.missing


def test_a_missing_dll_leaves_the_station_untouched(keshsim, tmp_path):
    fcs = keshsim.stations["FCS0101"]
    with pytest.raises(vrlkesh.LocalFileError) as caught:
        fcs.send_uca("NOPE", tmp_path)
    e = caught.value
    assert e.missing == [f"{tmp_path}/Release/NOPE.DLL"]
    assert str(e) == (f"VRLKESHSendUCA: not found: {tmp_path}/Release/NOPE.DLL; nothing was sent and "
                      "the station was not touched; VRLERR_KESHCTRL_FILE (0x2050700d)")
    assert fcs.status() == vrlkesh.MngStatus.MONITORING
    assert keshsim.requests("FCS0101") == []  # no status change, no file request reached it


def test_a_second_stop_says_the_program_is_not_running(keshsim):
    fcs = keshsim.stations["FCS0101"]
    fcs.stop(tcp=True)
    with pytest.raises(vrlkesh.StationError) as caught:
        fcs.stop(tcp=True)
    e = caught.value
    assert str(e) == "VRLStopKESHbySocket: the station program is not running (stop asked for); station result 2"
    assert (e.station_result.family, e.station_result.value) == ("START_STOP", 2)
    assert (e.name, e.code) == ("station result 2", 2)


def test_unloading_what_is_not_loaded_is_a_refusal_not_a_lost_connection(keshsim):
    fcs = keshsim.stations["FCS0101"]
    with pytest.raises(vrlkesh.KeshError) as caught:
        fcs.online_unload("NOPE")
    e = caught.value
    assert isinstance(e, vrlkesh.StationError) and not isinstance(e, vrlkesh.NoConnectionError)
    assert e.name == "VRLERR_KESHCTRL_BUSIO"
    assert e.likely_cause == "the UCA is not loaded"
    assert (e.station_result.family, e.station_result.value) == ("ONLINE_LOAD", 5)
    assert e.status_after == vrlkesh.MngStatus.ONLINE_LOAD == fcs.status()
    assert str(e) == (
        "VRLKESHOnlineUnLoadUCA: the station refused the unload with its answer 5; likely cause: the "
        "UCA is not loaded; the station was left in management status 8 (online load); "
        "VRLERR_KESHCTRL_BUSIO (0x20507004)"
    )
    assert "ldExecutor.LoadUCA" in e.error_text


def test_a_bus_failure_of_an_online_load_is_a_connection_error():
    # Without the driver's folder the bus cannot be opened: the bus failed,
    # the station was never asked.
    evidence = "[VRLKESHOnlineUnLoadUCA()] ldExecutor.OpenAndIOCtrl() = FALSE."
    e = errors.make_error("VRLKESHOnlineUnLoadUCA", 0x20507004, evidence, [])
    assert isinstance(e, vrlkesh.NoConnectionError)
    waited = ["[CVRLKESHOnlineLoadUCA::SendStartUCALoadingReq()] 'WaitForReceiveMessage' could not be succeed!"]
    assert isinstance(errors.make_error("VRLKESHOnlineLoadUCA", 0x20507004, None, waited), vrlkesh.NoConnectionError)
    # No log to tell: a refusal (a retry of it would loop), the usual cause named.
    e = errors.make_error("VRLKESHOnlineUnLoadUCA", 0x20507004, None, None)
    assert isinstance(e, vrlkesh.StationError) and e.likely_cause == "the UCA is not loaded"
    # Over the bus start and stop, the same code is the driver's failure.
    assert errors.error_class(0x20507004, "VRLStartKESH") is vrlkesh.NoConnectionError


EXPORTS_BY_FAMILY = {
    "tcp": ["VRLGetKESHMngStatus", "VRLKESHSetKESHMngStatus", "VRLStartKESHbySocket"],
    "bus": ["VRLStartKESH", "VRLGetKeshErrorLog", "VRLOpenKeshInf"],
    "offline": ["VRLKESHSendUCA", "VRLKESHSendDB", "VRLKESHCleanDB"],
    "online": ["VRLKESHOnlineLoadUCA", "VRLKESHOnlineUnLoadUCA", "VRLKESHSimOnlineLoadUCA"],
    "custom": ["MakeDirectory", "VRLKESHEntryCustom", "CheckCustomProg"],
}


def test_every_code_of_every_family_has_the_kind_a_script_catches():
    kinds = (vrlkesh.NoConnectionError, vrlkesh.KeshTimeoutError, vrlkesh.NotDeliveredError,
             vrlkesh.InvalidArgumentError, vrlkesh.StationError, vrlkesh.LocalFileError)
    for export in [e for family in EXPORTS_BY_FAMILY.values() for e in family]:
        for row in codes.TABLE[1:]:
            if row.name == "VRLERR_COMMON_NOMOREDATA":
                continue  # how a listing ends: the package never raises it from one
            kind = errors.error_class(row.value, export)
            assert issubclass(kind, kinds), f"{row.name} from {export} has no kind"
    # A station's result is a refusal wherever it comes from; never a connection error.
    for r in codes.STATION_RESULTS:
        for export, family in codes.EXPORT_FAMILY.items():
            if family == r.family and r.value < 0x20000000:
                assert errors.error_class(r.value, export) is vrlkesh.StationError
                assert errors.make_error(export, r.value, None).meaning == r.meaning


def test_station_results_come_from_the_one_table():
    table = parse_station_results((SOURCE / "include" / "VRLKESHCtrl_station_results.def").read_text())
    assert [tuple(r) for r in codes.STATION_RESULTS] == table
    assert {r.family for r in codes.STATION_RESULTS} == set(codes.EXPORT_FAMILY.values())
    assert codes.station_result("VRLStopKESH", 2).meaning == "the station program is not running (stop asked for)"
    assert codes.station_result("VRLKESHSendUCA", 0x5306).meaning == "the file is not in the station's store"
    assert codes.station_result("VRLGetKESHMngStatus", 2) is None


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
