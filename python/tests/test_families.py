"""One test per family of calls, through the keshsim fixture, each looking
at what the simulator saw."""

from __future__ import annotations

import pytest

import vrlkesh
from vrlkesh.keshsim import STORES


def test_start_and_stop_over_the_bus_and_through_the_management_service(keshsim):
    stopped = keshsim.stations["FCS0201"]  # stopped in the built-in plant
    for tcp in (False, True):
        for wait in (True, False):
            stopped.start(tcp=tcp, wait=wait)
            stopped.stop(tcp=tcp, wait=wait)
    # Over the bus only domain and station number count: no address needed.
    bus_only = vrlkesh.Station("PJT", "FCS0201", None, stopped.domain, stopped.number)
    bus_only.start()
    with pytest.raises(vrlkesh.NoConnectionError):  # the library tries and finds no host
        bus_only.start(tcp=True)


def test_offline_load_fills_and_empties_the_stores(keshsim, project):
    fcs = keshsim.stations["FCS0101"]
    fcs.send_uca("MYUCA", project / "MYUCA")
    fcs.send_db(project)
    fcs.send_system(project)
    stores = keshsim.stores("FCS0101")
    assert stores.names("uca") == ["MYUCA.DLL"]
    assert stores.names("database") == ["SFDATA.A", "SFDATA.L"]
    assert stores.names("system") == ["SYSTEM1.DAT", "SYSTEM2.DAT"]
    assert {f.name: f.size for f in stores.database} == {"SFDATA.A": 3000, "SFDATA.L": 20000}
    assert fcs.status() == vrlkesh.MngStatus.SLEEP  # a system send ends in sleep

    # The journal: the UCA went in while the station was held in offline load.
    uca = [r for r in keshsim.requests("FCS0101") if r.kind == STORES["uca"]]
    assert [r.command_name for r in uca] == ["start", "data", "finish"]
    assert all(r.mng_status == vrlkesh.MngStatus.OFFLINE_LOAD and r.result == 0 for r in uca)
    assert uca[0].name == "MYUCA.DLL" and uca[0].size == 5120

    fcs.delete_system_files(project)
    assert keshsim.stores("FCS0101").system == []
    fcs.clean_db()
    stores = keshsim.stores("FCS0101")
    assert (stores.uca, stores.database) == ([], [])


PLANT_WITH_COMMON = {
    "station": [
        {"name": "FCS0101", "ip": "127.0.0.11", "common_files": ["COMMON1"]},
        {"name": "SIM0101", "ip": "127.0.0.14", "number": 3, "simulator": True},
    ]
}


@pytest.mark.keshsim(plant=PLANT_WITH_COMMON)
def test_online_load_and_unload_station_and_simulator(keshsim, project):
    fcs, sim = keshsim.stations["FCS0101"], keshsim.stations["SIM0101"]
    fcs.online_load("MYUCA", project / "MYUCA")
    assert keshsim.loaded_ucas("FCS0101") == ["MYUCA"]
    assert fcs.status() == vrlkesh.MngStatus.MONITORING  # back from online load
    fcs.online_unload("MYUCA")
    assert keshsim.loaded_ucas("FCS0101") == []

    (keshsim.simulator_folder("SIM0101") / "WexSim" / "Uca").mkdir(parents=True, exist_ok=True)
    sim.online_load("MYUCA", project / "MYUCA", simulator=True)
    assert keshsim.loaded_ucas("SIM0101") == ["MYUCA"]
    assert (keshsim.simulator_folder("SIM0101") / "WexSim" / "Uca" / "MYUCA.dll").is_file()
    sim.online_unload("MYUCA", simulator=True)
    assert keshsim.loaded_ucas("SIM0101") == []

    # The station refuses to load a common file.
    (project / "COMMON1" / "Release").mkdir(parents=True)
    (project / "COMMON1" / "Release" / "COMMON1.DLL").write_bytes(
        (project / "MYUCA" / "Release" / "MYUCA.DLL").read_bytes()
    )
    with pytest.raises(vrlkesh.StationError) as e:
        fcs.online_load("COMMON1", project / "COMMON1")
    assert e.value.name == "VRLERR_KESHCTRL_ISCOMMONFILE"
    assert keshsim.loaded_ucas("FCS0101") == []


def test_access_count_table(keshsim):
    columns = vrlkesh.info_columns(vrlkesh.ACCESS_COUNT)
    assert len(columns) == 7 and columns[0].title
    rows = keshsim.stations["FCS0101"].access_counts()
    assert [r.data for r in rows] == ["FIC100.PV", "FIC100.SV", "TIC2001.DATA[3]", "LIC300.CPV[2,7]"]
    first = rows[0]
    assert first.bdset == "BDSET-1L"
    # The counters of the built-in plant grow while it runs: compare their sum.
    assert first.read >= 1520 and first.write >= 760
    assert first.total == first.read + first.write
    assert rows[1].read_errors == 1 and rows[3].write_errors == 2
    assert len(keshsim.stations["FCS0101"].access_counts(max_rows=2)) == 2
    kinds = {k.id: k.name for k in vrlkesh.info_kinds()}
    assert set(kinds) == {vrlkesh.ACCESS_COUNT, vrlkesh.ERROR_LOG}


def test_error_log_with_details_in_code_page_932(keshsim):
    entries = keshsim.stations["FCS0101"].error_log("UCAPRG01")
    assert [(e.function, e.error_code, e.function_id, e.count) for e in entries] == [
        ("UcaDataGetPv", 0xE51A, "PERIODICAL", 12),
        ("* UcaMeasTrk", 0xE5F7, "PERIODICAL", 1),
        ("UcaCtrlHandler", 0xE566, "INIT", 2),
        ("UcaDataStoreMv", 0xE51D, "FINISH", 1),
    ]
    detail = entries[1].detail
    assert detail is not None and detail.strip() == "引数のポインタがNULL"
    assert detail.raw == detail.encode("cp932")  # the bytes as the library gave them
    assert vrlkesh.error_details(0xE5F7) == detail
    assert vrlkesh.error_details(0x0001) is None
    assert keshsim.stations["FCS0101"].error_log("UCAPRG01", details=False)[0].detail is None
    assert [c.title for c in vrlkesh.info_columns(vrlkesh.ERROR_LOG)][:2] == ["funcName", "errorCode"]


def test_custom_program_find_info_install_copy(tmp_path, project):
    found = vrlkesh.find_custom_program(project / "MYUCA", "MYUCA")
    assert found.file_name == "MYUCA.DLL" and found.size == 5120
    assert found.attributes & 0x20 and found.last_write_time is not None
    info = vrlkesh.custom_program_info(project / "MYUCA", "myuca")  # found regardless of letter case
    assert info.version == "2.1.0.3"
    assert info.comment == "テスト用のカスタムプログラム" and info.comment.raw == info.comment.encode("cp932")
    assert info.size == 5120

    dest = tmp_path / "installed"
    dest.mkdir()
    vrlkesh.install_custom_program(project / "MYUCA", "MYUCA", dest)
    assert (dest / "MYUCA" / "Release" / "MYUCA.DLL").read_bytes() == (
        project / "MYUCA" / "Release" / "MYUCA.DLL"
    ).read_bytes()
    vrlkesh.copy_tree(project, tmp_path / "copy", "SIM")
    assert sorted(p.name for p in (tmp_path / "copy" / "SIM").iterdir()) == ["SYSTEM1.DAT", "SYSTEM2.DAT"]

    vrlkesh.make_directory(tmp_path / "a" / "b")
    assert (tmp_path / "a" / "b").is_dir()
    vrlkesh.make_directory(tmp_path / "a" / "b")  # an existing folder is fine
    with pytest.raises(vrlkesh.LocalFileError) as e:
        vrlkesh.make_directory(tmp_path / "x" / "y", recursive=False)
    assert e.value.name == "VRLERR_KESHCTRL_COPYFAILED"
    with pytest.raises(vrlkesh.LocalFileError) as e:
        vrlkesh.find_custom_program(project / "NOPROG", "NOPROG")
    assert e.value.name == "VRLERR_KESHCTRL_NOTFOUND"
