"""Stations and the calls of every family.

A ``Station`` names one station as the library addresses it (project,
station name, IP address of its management service, domain and station
number); its methods run the exports against it. The calls that involve no
station (kinds of information, error details, custom programs) are module
functions. Every call blocks its thread until the export returns and raises
a ``KeshError`` subclass when it fails.
"""

from __future__ import annotations

import ctypes
import datetime as _dt
import os
import threading
from ctypes import POINTER, c_char_p, c_int32, c_uint16, c_uint32
from dataclasses import dataclass
from typing import Any, NamedTuple, Sequence

from . import checks
from . import plant as _plant
from ._lib import Library, VRLFileTime, VRLFindData, default_library
from .codes import code_value
from .errors import KeshError
from .status import MngStatus  # noqa: F401 - where it was before the status table
from .text import KeshText, PathArg, TextArg, encode_path, encode_text, field_bytes

# The station-information and error-log exports keep process-wide state: one
# session at a time, whichever thread asks.
_info_lock = threading.Lock()

ACCESS_COUNT = 0  #: information kind: the access-count table
ERROR_LOG = 1  #: information kind: the custom block error log
_CELL_BYTES = 40
_ACCESS_COLUMNS = 7
_ERROR_LOG_ROWS, _ERROR_LOG_COLUMNS = 16, 6
_MAX_LIST = 64  # bound on the library's kind and column arrays
_FILETIME_EPOCH = 116444736000000000  # 1970-01-01 in 100 ns since 1601


#: How long a failed call that changes the station waits for the read-back of
#: the management status it was left in (keshctl's bound): a silent station
#: must not hold the report for the library's 60 s.
STATUS_READ_BACK_S = 3.0


class StatusWord(NamedTuple):
    """The whole status word: management status and the station's key code."""

    status: int
    key_code: int


class StateAndKeyCode(NamedTuple):
    """The simplified state of the station program and its key code."""

    state: int
    key_code: int


@dataclass(frozen=True)
class AccessCount:
    """One row of the access-count table: a data item exchanged with other
    stations, its block, and how often it was read and written."""

    data: KeshText
    bdset: KeshText
    read: int | None
    read_errors: int | None
    write: int | None
    write_errors: int | None
    total: int | None
    cells: tuple[KeshText, ...]  #: the seven cells as the library gave them


@dataclass(frozen=True)
class ErrorLogEntry:
    """One entry of a custom block program's error log."""

    function: KeshText  #: the function that failed ("* " marks some names)
    error_code: int | None
    function_id: KeshText  #: processing kind (PERIODICAL, INIT, ...)
    reason: KeshText
    count: int | None
    time: KeshText  #: as the station writes it, "YY/MM/DD hh:mm:ss"
    detail: KeshText | None  #: detail text of the error code, when asked for and known
    cells: tuple[KeshText, ...]  #: the six cells as the library gave them


@dataclass(frozen=True)
class InfoKind:
    """A kind of station information the library can read."""

    id: int
    name: KeshText


@dataclass(frozen=True)
class Column:
    """A column of a kind of station information (kind 1: a number)."""

    title: KeshText
    kind: int


@dataclass(frozen=True)
class CustomProgramFile:
    """The built DLL of a custom program, as the directory search found it."""

    path: KeshText
    file_name: KeshText
    size: int
    attributes: int  #: Windows bits: 0x01 read-only, 0x02 hidden, 0x10 folder, 0x20 archive
    creation_time: _dt.datetime | None
    last_access_time: _dt.datetime | None
    last_write_time: _dt.datetime | None


@dataclass(frozen=True)
class CustomInfo:
    """Version texts, size and time of a custom program's DLL."""

    version: KeshText
    comment: KeshText
    size: int
    last_write_time: _dt.datetime | None


def filetime_to_datetime(ft: VRLFileTime) -> _dt.datetime | None:
    """A file time as an aware UTC datetime; None for 0 or a time before 1970."""
    t = ft.dwHighDateTime << 32 | ft.dwLowDateTime
    if t < _FILETIME_EPOCH:
        return None
    epoch = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
    return epoch + _dt.timedelta(microseconds=(t - _FILETIME_EPOCH) // 10)


def _number(text: str, base: int = 10) -> int | None:
    try:
        return int(text.strip(), base)
    except ValueError:
        return None


def _cells(array: Any, first: int, count: int) -> tuple[KeshText, ...]:
    """Cells ``first..first+count-1`` of the library's array of cell pointers.

    Read as addresses: indexing a ``char **`` through ctypes would copy each
    text up to its zero byte. A cell is a 40-byte field the library keeps
    terminated; nothing past it is read.
    """
    addresses = ctypes.cast(array, POINTER(ctypes.c_void_p))
    out = []
    for i in range(first, first + count):
        address = addresses[i]
        out.append(KeshText(field_bytes(ctypes.string_at(address, _CELL_BYTES)) if address else b""))
    return tuple(out)


def _uint(value: int, bits: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int")
    if not 0 <= value < 1 << bits:
        raise ValueError(f"{what} {value} does not fit {bits} bits")
    return value


class Station:
    """One station as the library addresses it.

    ``project`` and ``station`` name it (code page 932), ``ip`` is the
    dotted address of its management service (needed by every call through
    TCP), ``domain`` and ``number`` its place on the control bus (1..64).
    ``library`` is the loaded library to call; by default the package's
    (``vrlkesh.default_library()``).

    ``Station.from_plant("FCS0101")`` takes the values from a plant file.
    """

    __slots__ = ("project", "station", "ip", "domain", "number", "_library", "_encoded")

    def __init__(
        self,
        project: str,
        station: str,
        ip: str | None = None,
        domain: int = 1,
        number: int = 1,
        *,
        library: Library | None = None,
    ) -> None:
        self.project = project
        self.station = station
        self.ip = ip
        self.domain = domain
        self.number = number
        self._library = library
        self._encoded: tuple[tuple[Any, ...], tuple[bytes, bytes, bytes | None, int, int]] | None = None

    @classmethod
    def from_plant(
        cls,
        name: str,
        plant: str | os.PathLike[str] | None = None,
        *,
        library: Library | None = None,
    ) -> Station:
        """The station ``NAME`` or ``PROJECT/NAME`` of a plant file, found as
        ``keshctl -s`` finds it: ``plant``, else env ``KESHCTL_PLANT``, else
        ``KESHSIM_PLANT``, else keshsim's built-in plant."""
        s = _plant.lookup(name, plant)
        return cls(s.project, s.name, s.ip, s.domain, s.number, library=library)

    @classmethod
    def from_plant_station(cls, s: _plant.PlantStation, *, library: Library | None = None) -> Station:
        """The station of a parsed plant entry."""
        return cls(s.project, s.name, s.ip, s.domain, s.number, library=library)

    def __repr__(self) -> str:
        return (
            f"Station(project={self.project!r}, station={self.station!r}, ip={self.ip!r}, "
            f"domain={self.domain}, number={self.number})"
        )

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Station):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def _key(self) -> tuple[str, str, str | None, int, int]:
        return (self.project, self.station, self.ip, self.domain, self.number)

    @property
    def library(self) -> Library:
        """The library this station's calls go to."""
        return self._library if self._library is not None else default_library()

    @property
    def address(self) -> int:
        """The 16-bit station address of the information calls (domain << 8 | number)."""
        if not (0 <= self.domain <= 0xFF and 0 <= self.number <= 0xFF):
            raise ValueError("domain and station number must fit 8 bits each for a station address")
        return self.domain << 8 | self.number

    def _args(self) -> tuple[bytes, bytes, bytes | None, int, int]:
        # Encoded once per set of values: a poll loop pays for the checks once.
        key = (self.project, self.station, self.ip, self.domain, self.number)
        if self._encoded is not None and self._encoded[0] == key:
            return self._encoded[1]
        ip = encode_text(self.ip, "ip") if self.ip else None
        args = (
            encode_text(self.project, "project"),
            encode_text(self.station, "station"),
            ip,
            _uint(self.domain, 32, "domain"),
            _uint(self.number, 32, "number"),
        )
        self._encoded = (key, args)
        return args

    def _ip(self) -> bytes | None:
        return encode_text(self.ip, "ip") if self.ip else None

    def _status_after(self) -> int | None:
        """The management status read back after a failed call, bounded by
        ``STATUS_READ_BACK_S`` (None when it cannot be read in that time)."""
        got: list[int | None] = []
        done = threading.Event()
        fn = self.library.function("VRLGetKESHMngStatus")
        args = self._args()

        def read() -> None:
            v = c_uint16()
            try:
                got.append(v.value if fn(*args, ctypes.byref(v)) == 0 else None)
            finally:
                done.set()

        threading.Thread(target=read, name="vrlkesh-status-after", daemon=True).start()
        done.wait(STATUS_READ_BACK_S)
        return got[0] if got else None

    def _change(self, export: str, *args: Any, logged: bool = False) -> None:
        """Runs an export that changes the station; when it fails, the
        management status the station was left in goes into the error, read
        back as keshctl does."""
        lib = self.library
        try:
            if logged:
                lib.call_logged(export, *args)
            else:
                lib.call(export, *args)
        except KeshError as e:
            if not self.ip:
                raise
            after = self._status_after()
            e.status_after, e.status_read_back = after, True
            e.args = (e._message(),)
            raise

    # -- management status ----------------------------------------------

    def status(self) -> int:
        """The management status of the station program (3 sleep,
        4 monitoring, 7 offline load, 8 online load; see ``MngStatus``), read
        from its management service over TCP."""
        v = c_uint16()
        self.library.call("VRLGetKESHMngStatus", *self._args(), ctypes.byref(v))
        return v.value

    def status_word(self) -> StatusWord:
        """The management status and the station's key code, in one request."""
        w = c_uint32()
        self.library.call("VRLGetKESHMngStatus1", *self._args(), ctypes.byref(w))
        return StatusWord(w.value & 0xFFFF, w.value >> 16)

    def state(self) -> int:
        """The simplified state of the station program, derived from its
        management status (StationError when the status has none)."""
        v = c_uint16()
        self.library.call("VRLGetKESHStatus", *self._args(), ctypes.byref(v))
        return v.value

    def state_and_key_code(self) -> StateAndKeyCode:
        """The simplified state and the station's key code."""
        state, key = c_uint16(), c_uint16()
        self.library.call(
            "VRLGetKESHStatusAndKeyCode", *self._args(), ctypes.byref(state), ctypes.byref(key)
        )
        return StateAndKeyCode(state.value, key.value)

    def set_status(self, status: int) -> None:
        """Sets the management status of the station program (a
        ``MngStatus`` or any 32-bit value) through its management service;
        StationError (VRLERR_KESHCTRL_STATUSMISMATCH) when the station reports
        back another one."""
        self._change("VRLKESHSetKESHMngStatus", self._ip(), _uint(int(status), 32, "status"))

    # -- start and stop --------------------------------------------------

    def _start_stop(self, start: bool, tcp: bool, wait: bool) -> None:
        name = ("" if wait else "Async") + ("Start" if start else "Stop") + "KESH"
        name = "VRL" + name + ("bySocket" if tcp else "")
        self.library.call(name, *self._args())

    def start(self, *, tcp: bool = False, wait: bool = True) -> None:
        """Starts the station program: over the control bus (by domain and
        station number), or through the management service with
        ``tcp=True``. With ``wait=False`` the request is sent and the call
        returns without waiting for the station's answer."""
        self._start_stop(True, tcp, wait)

    def stop(self, *, tcp: bool = False, wait: bool = True) -> None:
        """Stops the station program; the same roads as ``start``."""
        self._start_stop(False, tcp, wait)

    # -- offline load ----------------------------------------------------

    def send_uca(self, program: TextArg, dll_folder: PathArg) -> None:
        """Offline load: sends the built UCA DLL ``dll_folder/Release/PROGRAM.DLL``
        (each name found without regard to case) to the station's UCA store,
        holding the station in offline load (7) around the transfer. The DLL
        is looked for first: LocalFileError naming it, and the station is not
        touched, when it is not there."""
        p, s, ip, d, n = self._args()
        name, folder = encode_text(program, "program"), encode_path(dll_folder, "dll_folder")
        checks.check_uca("VRLKESHSendUCA", folder, name)
        self._change("VRLKESHSendUCA", p, s, name, folder, ip, d, n)

    def send_db(self, folder: PathArg) -> None:
        """Offline load: sends the database files SFDATA.L and SFDATA.A of
        ``folder`` to the station's database store (both looked for first)."""
        p, s, ip, d, n = self._args()
        path = encode_path(folder, "folder")
        checks.check_database("VRLKESHSendDB", path)
        self._change("VRLKESHSendDB", p, s, path, ip, d, n)

    def send_system(self, folder: PathArg) -> None:
        """Offline load: sends every file of ``folder/SIM`` to the station's
        system store, then sets the station back to sleep (3). The folder SIM
        is looked for first."""
        p, s, ip, d, n = self._args()
        path = encode_path(folder, "folder")
        checks.check_system("VRLKESHSendSystem", path)
        self._change("VRLKESHSendSystem", p, s, path, ip, d, n)

    def delete_system_files(self, folder: PathArg) -> None:
        """Offline load: deletes from the station's system store the files
        named in ``folder/SIM`` (the folder looked for first)."""
        p, s, ip, d, n = self._args()
        path = encode_path(folder, "folder")
        checks.check_system("VRLKESHDeleteSystemFile", path)
        self._change("VRLKESHDeleteSystemFile", p, s, path, ip, d, n)

    def clean_db(self) -> None:
        """Offline load: empties the station's stores (UCA, database, system),
        then sets the station back to sleep (3)."""
        self._change("VRLKESHCleanDB", *self._args())

    # -- online load -----------------------------------------------------

    def online_load(self, program: TextArg, dll_folder: PathArg, *, simulator: bool = False) -> None:
        """Loads the UCA ``program`` (DLL in ``dll_folder/Release``) into the
        running station, holding it in online load (8) until the load
        worked; with ``simulator=True`` into a station simulator (the DLL is
        copied into its UCA folder, the previous one kept as backup). The DLL
        (and the simulator's UCA folder) is looked for first. A refusal by
        the station is a StationError whose ``station_result`` holds its
        answer."""
        p, s, ip, d, n = self._args()
        name, folder = encode_text(program, "program"), encode_path(dll_folder, "dll_folder")
        export = "VRLKESHSimOnlineLoadUCA" if simulator else "VRLKESHOnlineLoadUCA"
        sim_uca = None
        if simulator:
            top = self.library.simulator_folder(p, s)
            sim_uca = top + b"/WexSim/Uca" if top else None
        checks.check_uca(export, folder, name, sim_uca)
        if simulator:
            # The simulator operations check that an address is given but use none.
            self.library.call_logged(export, p, s, name, folder, ip or b"127.0.0.1", d, n)
        else:
            self._change(export, p, s, name, folder, ip, d, n, logged=True)

    def online_unload(self, program: TextArg, *, simulator: bool = False) -> None:
        """Unloads the UCA ``program`` from the running station (or from a
        station simulator with ``simulator=True``); a StationError with "the
        UCA is not loaded" as its likely cause when the station has none of
        that name."""
        p, s, ip, d, n = self._args()
        name = encode_text(program, "program")
        if simulator:
            self.library.call_logged("VRLKESHSimOnlineUnLoadUCA", p, s, name, ip or b"127.0.0.1", d, n)
        else:
            self._change("VRLKESHOnlineUnLoadUCA", p, s, name, ip, d, n, logged=True)

    # -- station information ---------------------------------------------

    def access_counts(self, *, max_rows: int | None = None) -> list[AccessCount]:
        """The access-count table of the station, read out of its memory
        over the bus: every data item it exchanges with other stations, with
        its read and write counts. A record that cannot be read raises after
        the table is closed; ``error.partial`` holds the rows read before."""
        lib = self.library
        address = self.address
        rows: list[AccessCount] = []
        with _info_lock:
            count = c_int32()
            try:
                lib.call("VRLOpenKeshInf", ACCESS_COUNT, address, ctypes.byref(count))
                get = lib.function("VRLGetKeshInf")
                while max_rows is None or len(rows) < max_rows:
                    row = POINTER(c_char_p)()
                    rc = get(ctypes.byref(row))
                    if rc == code_value("VRLERR_COMMON_NOMOREDATA"):
                        break
                    if rc != 0:
                        error = lib.error("VRLGetKeshInf", rc)
                        error.partial = rows
                        raise error
                    if not row:
                        break
                    cells = _cells(row, 0, _ACCESS_COLUMNS)
                    rows.append(
                        AccessCount(
                            data=cells[0], bdset=cells[1], read=_number(cells[2]),
                            read_errors=_number(cells[3]), write=_number(cells[4]),
                            write_errors=_number(cells[5]), total=_number(cells[6]), cells=cells,
                        )
                    )
            finally:
                lib.call_rc("VRLCloseKeshInf")
        return rows

    def error_log(self, program: TextArg, *, details: bool = True) -> list[ErrorLogEntry]:
        """The error log of the user custom block program ``program`` on the
        station, read out of its memory over the bus (at most 16 entries, in
        the order the station keeps them); with ``details`` each entry
        carries the detail text of its error code."""
        lib = self.library
        address = self.address
        name = encode_text(program, "program")
        with _info_lock:
            count = c_int32()
            cells_p = POINTER(c_char_p)()
            lib.call("VRLGetKeshErrorLog", address, name, ctypes.byref(count), ctypes.byref(cells_p))
            n = max(0, min(count.value, _ERROR_LOG_ROWS))  # the library caps it; never trust more
            raw_rows = [
                _cells(cells_p, i * _ERROR_LOG_COLUMNS, _ERROR_LOG_COLUMNS)
                for i in range(n if cells_p else 0)
            ]
            entries = []
            for cells in raw_rows:
                text = cells[1].strip().lower()
                code = _number(text[2:], 16) if text.startswith("0x") else _number(text)
                detail = None
                if details and code is not None and 0 <= code <= 0xFFFF:
                    detail = _details_locked(lib, code)
                entries.append(
                    ErrorLogEntry(
                        function=cells[0], error_code=code, function_id=cells[2], reason=cells[3],
                        count=_number(cells[4]), time=cells[5], detail=detail, cells=cells,
                    )
                )
        return entries


def _details_locked(lib: Library, code: int) -> KeshText | None:
    buf = ctypes.create_string_buffer(129)
    lib.call("VRLGetKeshErrorDetails", code, buf)
    text = field_bytes(buf.raw, 128)
    return KeshText(text) if text else None


def error_details(code: int, *, library: Library | None = None) -> KeshText | None:
    """The detail text of a custom block error code (0xe501..0xe5ff, as the
    error log shows it); None for a code without one."""
    lib = library or default_library()
    with _info_lock:
        return _details_locked(lib, _uint(code, 16, "code"))


def info_kinds(*, library: Library | None = None) -> list[InfoKind]:
    """The kinds of station information the library reads (id and name)."""
    lib = library or default_library()
    ids = POINTER(c_int32)()
    names = POINTER(c_char_p)()
    count = c_int32()
    with _info_lock:
        lib.call("VRLGetKeshInfOption", ctypes.byref(ids), ctypes.byref(names), ctypes.byref(count))
        n = max(0, min(count.value, _MAX_LIST)) if ids and names else 0
        return [InfoKind(ids[i], KeshText(names[i] or b"")) for i in range(n)]


def info_columns(kind: int, *, library: Library | None = None) -> list[Column]:
    """The column titles of an information kind and whether each holds a
    number (kind 1) or a text (0); InvalidArgumentError for an unknown kind."""
    lib = library or default_library()
    titles = POINTER(c_char_p)()
    kinds = POINTER(c_int32)()
    count = c_int32()
    with _info_lock:
        lib.call(
            "VRLGetKeshInfFieldTitle", kind, ctypes.byref(titles), ctypes.byref(kinds),
            ctypes.byref(count),
        )
        n = max(0, min(count.value, _MAX_LIST)) if titles else 0
        return [Column(KeshText(titles[i] or b""), kinds[i] if kinds else 0) for i in range(n)]


def check_status(*, library: Library | None = None) -> None:
    """The library's status check (VRLCheckKESHMngStatus); it contacts no station."""
    (library or default_library()).call("VRLCheckKESHMngStatus")


def find_custom_program(
    folder: PathArg, program: TextArg, *, library: Library | None = None
) -> CustomProgramFile:
    """Finds the built DLL ``folder/Release/PROGRAM.dll`` of a custom program
    (letter case as Windows would); LocalFileError when it is not there."""
    lib = library or default_library()
    path = ctypes.create_string_buffer(261)
    fd = VRLFindData()
    lib.call(
        "CheckCustomProg", encode_path(folder, "folder"), encode_text(program, "program"), path,
        ctypes.byref(fd),
    )
    return CustomProgramFile(
        path=KeshText(field_bytes(path.raw, 260)),
        file_name=KeshText(field_bytes(bytes(fd.cFileName))),
        size=fd.nFileSizeHigh << 32 | fd.nFileSizeLow,
        attributes=fd.dwFileAttributes,
        creation_time=filetime_to_datetime(fd.ftCreationTime),
        last_access_time=filetime_to_datetime(fd.ftLastAccessTime),
        last_write_time=filetime_to_datetime(fd.ftLastWriteTime),
    )


def custom_program_info(
    folder: PathArg, program: TextArg, *, library: Library | None = None
) -> CustomInfo:
    """The version and comment texts, size and last write time of a custom
    program's DLL (``folder/Release/PROGRAM.dll``)."""
    lib = library or default_library()
    version = ctypes.create_string_buffer(17)
    comment = ctypes.create_string_buffer(81)
    size = c_uint32()
    ft = VRLFileTime()
    lib.call(
        "VRLKESHGetCustomInfo", b"", b"", encode_path(folder, "folder"),
        encode_text(program, "program"), version, comment, ctypes.byref(size), ctypes.byref(ft),
    )
    return CustomInfo(
        KeshText(field_bytes(version.raw, 16)),
        KeshText(field_bytes(comment.raw, 80)),
        size.value,
        filetime_to_datetime(ft),
    )


def install_custom_program(
    folder: PathArg, program: TextArg, destination: PathArg, *, library: Library | None = None
) -> None:
    """Installs a built custom program: copies its development folder
    ``folder`` into ``destination/PROGRAM`` (the destination must exist),
    leaving out Debug folders and intermediate files."""
    (library or default_library()).call(
        "VRLKESHEntryCustom", b"", b"", encode_path(folder, "folder"),
        encode_text(program, "program"), encode_path(destination, "destination"),
    )


def copy_tree(
    source_root: PathArg, destination_root: PathArg, sub_path: PathArg | None = None,
    *, library: Library | None = None,
) -> None:
    """Copies the folder tree ``source_root/sub_path`` to
    ``destination_root/sub_path`` as an installation does (EntryCopy)."""
    (library or default_library()).call(
        "EntryCopy", encode_path(source_root, "source_root"),
        encode_path(destination_root, "destination_root"),
        encode_path(sub_path, "sub_path") if sub_path is not None else None,
    )


def make_directory(path: PathArg, *, recursive: bool = True, library: Library | None = None) -> None:
    """Makes the folder ``path`` (with its missing parents when
    ``recursive``); an existing folder is no error."""
    (library or default_library()).call("MakeDirectory", encode_path(path, "path"), 1 if recursive else 0)


def stations(entries: Sequence[_plant.PlantStation], *, library: Library | None = None) -> list[Station]:
    """Station objects for parsed plant entries."""
    return [Station.from_plant_station(e, library=library) for e in entries]
