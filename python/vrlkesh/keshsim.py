"""keshsim behind a test: start it, address its stations, look at its side.

Everything this package knows about keshsim lives in this module: its
options, its ready line, its data folder layout (``<data>/<project>/<station>``
with the stores ``uca``, ``database``, ``system``, the list
``loaded_ucas.txt`` and the request journal ``requests.log``), and the
environment variables that point the library and the simulator at the same
bus, log and simulator folders.

``KeshSim`` runs one simulator as a child process in the foreground, in
folders of its own and on a block of loopback addresses of its own: the
plant's addresses keep their last two bytes and move into the block
127.B.0.0/16, B from 100..199 unless the lab's address plan says otherwise
(``blocks=``, env ``VRLKESH_KESHSIM_BLOCK``; see ``parse_blocks``). A block is
taken only when no other simulator that uses this module holds it (a lock
file per block) and every address of the plant is free (a trial bind). The
library reads its folders from the environment of this process, so one
``KeshSim`` runs at a time per process.

Plant files are read by keshsim itself (``read_plant``: ``keshsim
--print-plant --json``), for the fixture and for ``vrlkesh.plant``.
"""

from __future__ import annotations

import collections
import datetime as _dt
import errno
import fcntl
import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterable, Mapping, Sequence, Union

from . import _lib
from ._lib import LIBRARY_ENV, Library, default_library, load_library
from .plant import PlantError, PlantStation, UnknownStationError, find_station
from .station import Station
from .text import KeshText

#: A plant as a test gives it: a mapping as the TOML file would hold it
#: (``{"station": [{"name": "FCS0101", ...}]}``), the TOML text, or None for
#: keshsim's built-in plant.
PlantSpec = Union[Mapping[str, Any], str, None]

MNG_PORT = 20184
READY_LINE = "keshsim ready"
BLOCKS = range(100, 200)  # 127.B.0.0/16: the blocks taken unless told otherwise
BLOCK_ENV = "VRLKESH_KESHSIM_BLOCK"
STORES = {"uca": 0x100, "database": 0x101, "system": 0x102}
_ACTIVE: list[KeshSim] = []
_ACTIVE_LOCK = threading.Lock()


class KeshSimError(RuntimeError):
    """keshsim could not be found, did not start, or the plant is unusable."""


@dataclass(frozen=True)
class StoredFile:
    """A file in one of a station's stores."""

    name: KeshText
    size: int
    write_time: _dt.datetime  #: the source file's last write time, UTC


@dataclass(frozen=True)
class Stores:
    """What a station keeps: its three file stores and the UCAs loaded online."""

    uca: list[StoredFile]
    database: list[StoredFile]
    system: list[StoredFile]
    loaded: list[KeshText]

    def names(self, store: str) -> list[str]:
        """The file names of ``store`` ("uca", "database" or "system")."""
        files: list[StoredFile] = getattr(self, store)
        return [str(f.name) for f in files]


@dataclass(frozen=True)
class Request:
    """One line of a station's request journal: a file request or a status
    change that its management service received, and what it answered."""

    seq: int
    time: _dt.datetime
    command: int  #: 0x101 status change, 0x210 start, 0x211 data, 0x212 finish, 0x220 delete
    kind: int  #: file kind (0x100 UCA, 0x101 database, 0x102 system); for 0x101 the status asked for
    name: KeshText
    first_block: int
    last_block: int
    blocks: int
    size: int
    result: int
    mng_status: int  #: the management status in force when it arrived

    COMMANDS = {0x101: "status", 0x210: "start", 0x211: "data", 0x212: "finish", 0x220: "delete"}

    @property
    def command_name(self) -> str:
        return self.COMMANDS.get(self.command, hex(self.command))


def _unescape(text: str) -> bytes:
    raw = os.fsencode(text)
    out = bytearray()
    i = 0
    while i < len(raw):
        if raw[i : i + 2] == b"\\x" and i + 3 < len(raw):
            try:
                out.append(int(raw[i + 2 : i + 4], 16))
                i += 4
                continue
            except ValueError:
                pass
        out.append(raw[i])
        i += 1
    return bytes(out)


def parse_request_line(line: str) -> Request | None:
    """A journal line, or None when it is not one (a torn last line)."""
    f = line.rstrip("\n").split("\t")
    if len(f) != 11:
        return None
    try:
        return Request(
            seq=int(f[0]),
            time=_dt.datetime.fromtimestamp(int(f[1]), _dt.timezone.utc),
            command=int(f[2], 16),
            kind=int(f[3], 16),
            name=KeshText(_unescape(f[4])),
            first_block=int(f[5]),
            last_block=int(f[6]),
            blocks=int(f[7]),
            size=int(f[8]),
            result=int(f[9], 16),
            mng_status=int(f[10]),
        )
    except ValueError:
        return None


def find_keshsim(explicit: str | os.PathLike[str] | None = None, build_dir: str | None = None) -> str:
    """The keshsim to run: ``explicit``, else env ``KESHSIM``, else
    ``<build_dir>/sim/keshsim`` (``build_dir`` or env ``VRLKESH_BUILD_DIR``),
    else keshsim on PATH."""
    if explicit:
        return os.fspath(explicit)
    if os.environ.get("KESHSIM"):
        return os.environ["KESHSIM"]
    build = build_dir or os.environ.get("VRLKESH_BUILD_DIR")
    if build:
        candidate = Path(build) / "sim" / "keshsim"
        if candidate.is_file():
            return str(candidate)
    found = shutil.which("keshsim")
    if found:
        return found
    raise KeshSimError("no keshsim: give --keshsim PATH or --kesh-build DIR, set KESHSIM, or put it on PATH")


def parse_blocks(spec: str | Iterable[int] | None) -> list[int]:
    """The blocks 127.B.0.0/16 a simulator may take, from a lab's address
    plan: "150", "150-159", "127.150-127.159", "127.150.0.0/16", or several
    of these separated by commas; a sequence of numbers as it is; None or ""
    for env ``VRLKESH_KESHSIM_BLOCK``, else 100..199."""
    if spec is None or spec == "":
        spec = os.environ.get(BLOCK_ENV) or None
        if spec is None:
            return list(BLOCKS)
    if not isinstance(spec, str):
        blocks = [int(b) for b in spec]
    else:
        blocks = []
        for item in spec.split(","):
            item = item.strip()
            m = re.fullmatch(
                r"(?:127\.)?(\d{1,3})(?:\.0\.0/16)?(?:\s*-\s*(?:127\.)?(\d{1,3})(?:\.0\.0/16)?)?", item
            )
            if m is None:
                raise KeshSimError(
                    f"keshsim block '{item}': give B, B1-B2 or 127.B.0.0/16 (B 0..255), "
                    "several separated by commas"
                )
            first = int(m.group(1))
            last = int(m.group(2)) if m.group(2) is not None else first
            if last < first:
                raise KeshSimError(f"keshsim block '{item}': the range runs backwards")
            blocks += range(first, last + 1)
    bad = [b for b in blocks if not 0 <= b <= 255]
    if bad or not blocks:
        raise KeshSimError(f"keshsim blocks must be 0..255 (127.B.0.0/16), not {bad or 'none'}")
    return list(dict.fromkeys(blocks))


def _plant_error(stderr: str, replace: tuple[str, str] | None = None) -> PlantError:
    text = stderr.strip().splitlines()[0] if stderr.strip() else "keshsim refused the plant"
    text = text.removeprefix("keshsim: ")
    if replace:
        text = text.replace(*replace)
    return PlantError(text)


def read_plant(
    path: str | os.PathLike[str] | None,
    *,
    any_address: bool = False,
    keshsim: str | os.PathLike[str] | None = None,
    _shown_as: str | None = None,
) -> list[PlantStation]:
    """The stations of the plant file ``path`` (None: keshsim's built-in
    plant) as keshsim reads them: ``keshsim --print-plant --json``, ranges
    expanded, in keshsim's order; PlantError with keshsim's own message for
    what keshsim refuses. ``any_address`` reads it as keshctl reads plants of
    real stations (any IPv4 address)."""
    try:
        program = find_keshsim(keshsim)
    except KeshSimError as e:
        raise PlantError(f"reading a plant needs keshsim: {e}") from None
    argv = [program, "--print-plant", "--json"] + (["--any-address"] if any_address else [])
    env = dict(os.environ)
    env.pop("KESHSIM_PLANT", None)  # the file is named here, or none is meant
    if path is not None:
        argv += ["--plant", os.fspath(path)]
    done = subprocess.run(argv, capture_output=True, timeout=60, check=False, env=env)
    if done.returncode != 0:
        shown = (os.fspath(path), _shown_as) if path is not None and _shown_as else None
        raise _plant_error(done.stderr.decode(errors="replace"), shown)
    try:
        listed = json.loads(done.stdout.decode("utf-8", errors="surrogateescape"))["stations"]
        return [
            PlantStation(t["project"], t["name"], t["ip"], int(t["domain"]), int(t["number"]), t)
            for t in listed
        ]
    except (ValueError, KeyError, TypeError) as e:
        raise PlantError(f"{program} --print-plant --json printed no plant ({e})") from None


def read_plant_text(
    text: str, *, any_address: bool = False, keshsim: str | os.PathLike[str] | None = None
) -> list[PlantStation]:
    """``read_plant`` of a plant description given as text."""
    with tempfile.TemporaryDirectory(prefix="vrlkesh-plant-") as d:
        path = Path(d) / "plant.toml"
        path.write_text(text, encoding="utf-8")
        return read_plant(path, any_address=any_address, keshsim=keshsim, _shown_as="the plant text")


def default_plant_text(keshsim: str | os.PathLike[str] | None = None) -> str:
    """keshsim's built-in plant as a plant file, as ``keshsim --print-plant``
    prints it."""
    try:
        program = find_keshsim(keshsim)
    except KeshSimError as e:
        raise PlantError(f"no plant given and no keshsim to ask for the built-in plant: {e}") from None
    done = subprocess.run([program, "--print-plant"], capture_output=True, text=True, timeout=30, check=False)
    if done.returncode != 0:
        raise PlantError(f"{program} --print-plant failed: {done.stderr.strip()}")
    return done.stdout


class StationMap(dict[str, Station]):
    """The plant's stations by name ("PROJECT/NAME" for a name in several
    projects). A name it lacks is looked up as ``keshctl -s`` would (so
    "PJT/FCS0101" finds FCS0101), and an unknown one raises
    UnknownStationError (a KeyError) with the near names."""

    def __init__(self, stations: Mapping[str, Station], plant: Sequence[PlantStation], where: str) -> None:
        super().__init__(stations)
        self._plant = list(plant)
        self._where = where

    def __missing__(self, name: str) -> Station:
        s = find_station(self._plant, name, self._where)
        for station in self.values():
            if (station.project, station.station) == (s.project, s.name):
                return station
        raise UnknownStationError(f"no station '{name}' in {self._where}")  # not reached


def find_library_file(build_dir: str | None = None) -> str | None:
    """The library file of a build tree (``<build_dir>/lib``), or None to
    load the library by its SONAME or ``VRLKESH_LIBRARY``."""
    if os.environ.get(LIBRARY_ENV):
        return os.environ[LIBRARY_ENV]
    build = build_dir or os.environ.get("VRLKESH_BUILD_DIR")
    if build:
        candidate = Path(build) / "lib" / "libVRLKESHCtrl.so.1"
        if candidate.is_file():
            return str(candidate)
    return None


def _toml_value(v: Any) -> str:
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, (_dt.datetime, _dt.date, _dt.time)):
        return v.isoformat()
    if isinstance(v, str):
        return '"' + v.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(_toml_value(x) for x in v) + "]"
    raise PlantError(f"a plant value must be a bool, number, string, date/time or list, not {type(v).__name__}")


def _toml_table(lines: list[str], path: str, table: Mapping[str, Any]) -> None:
    subtables: list[tuple[str, Any, bool]] = []
    for k, v in table.items():
        if isinstance(v, Mapping):
            subtables.append((k, v, False))
        elif isinstance(v, (list, tuple)) and v and all(isinstance(x, Mapping) for x in v):
            subtables.append((k, v, True))
        else:
            lines.append(f"{k} = {_toml_value(v)}")
    for k, v, is_array in subtables:
        if is_array:
            for item in v:
                lines.append(f"[[{path}.{k}]]")
                _toml_table(lines, f"{path}.{k}", item)
        else:
            lines.append(f"[{path}.{k}]")
            _toml_table(lines, f"{path}.{k}", v)


def plant_to_toml(plant: Mapping[str, Any]) -> str:
    """A plant mapping as plant-file text (``station`` and ``station_range``
    arrays of tables, with their sub-tables)."""
    lines: list[str] = []
    for top in ("station", "station_range"):
        for table in plant.get(top, []):
            lines.append(f"[[{top}]]")
            _toml_table(lines, top, table)
            lines.append("")
    unknown = set(plant) - {"station", "station_range"}
    if unknown:
        raise PlantError(f"a plant holds 'station' and 'station_range' tables, not {sorted(unknown)}")
    return "\n".join(lines)


def _move_ip(ip: str, block: int, where: str) -> str:
    a = ipaddress.IPv4Address(ip)
    if not a.is_loopback:
        raise PlantError(f"{where}: '{ip}' is not a loopback address")
    low = int(a) & 0xFFFF
    return str(ipaddress.IPv4Address((127 << 24) | (block << 16) | low))


def _rebased(plant: Mapping[str, Any], block: int) -> dict[str, Any]:
    """The plant with every address moved into block 127.B.0.0/16; stations
    without an address get 127.B.1.n, ranges without one start at 127.B.2.1."""
    out: dict[str, Any] = {}
    stations = []
    for i, t in enumerate(plant.get("station", [])):
        t = dict(t)
        where = f"station {i + 1}"
        t["ip"] = _move_ip(t["ip"], block, where) if "ip" in t else f"127.{block}.1.{i + 1}"
        stations.append(t)
    ranges = []
    for i, t in enumerate(plant.get("station_range", [])):
        t = dict(t)
        where = f"station_range {i + 1}"
        t["first_ip"] = _move_ip(t["first_ip"], block, where) if "first_ip" in t else f"127.{block}.2.1"
        ranges.append(t)
    if stations:
        out["station"] = stations
    if ranges:
        out["station_range"] = ranges
    for k, v in plant.items():
        out.setdefault(k, v)
    return out


def _ranges(blocks: Sequence[int]) -> str:
    """"100..199" or "7, 150..159"."""
    parts: list[str] = []
    i = 0
    while i < len(blocks):
        j = i
        while j + 1 < len(blocks) and blocks[j + 1] == blocks[j] + 1:
            j += 1
        parts.append(str(blocks[i]) if i == j else f"{blocks[i]}..{blocks[j]}")
        i = j + 1
    return ", ".join(parts)


def _lock_dir() -> Path:
    d = os.environ.get("VRLKESH_LOCK_DIR")
    if d:
        return Path(d)
    # One folder for every user of the machine, so that two test runs of
    # different users never take the same block: sticky and world-writable
    # as /tmp is.
    return Path("/tmp" if os.access("/tmp", os.W_OK) else tempfile.gettempdir()) / "vrlkesh-blocks"


def _open_lock_dir() -> int | None:
    """The lock folder, opened without following a link; None when it is not
    a plain folder (someone put something else there)."""
    # When the shared folder cannot be used, a folder of this user's own: the
    # trial bind still keeps other users' runs apart.
    for d, mode in ((_lock_dir(), 0o1777), (Path(tempfile.gettempdir()) / f"vrlkesh-blocks-{os.getuid()}", 0o700)):
        try:
            d.mkdir(mode=0o700, exist_ok=True)
            st = os.lstat(d)
            if not stat.S_ISDIR(st.st_mode):
                continue
            if st.st_uid == os.getuid() and stat.S_IMODE(st.st_mode) != mode:
                os.chmod(d, mode)  # a plain folder of ours (checked above), not a link
            fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
            if os.access(".", os.W_OK, dir_fd=fd):
                return fd
            os.close(fd)
        except OSError:
            continue
    return None


def _take_lock(block: int) -> int | None:
    """An exclusive lock on the block's file, held until the descriptor is
    closed (also when the process dies); None when another run holds it.

    The file is opened read-only and never through a link: flock needs no
    write access, so nothing of anyone's is ever changed by taking a lock.
    """
    dfd = _open_lock_dir()
    if dfd is None:
        return None
    try:
        fd = os.open(
            f"block-{block}.lock", os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644,
            dir_fd=dfd,
        )
    except OSError:
        return None
    finally:
        os.close(dfd)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def _addresses_free(ips: Sequence[str]) -> bool:
    for ip in ips:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((ip, MNG_PORT))
            except OSError as e:
                if e.errno in (errno.EADDRINUSE, errno.EACCES, errno.EADDRNOTAVAIL):
                    return False
                raise
    return True


class KeshSim:
    """One keshsim process with its own folders and loopback addresses.

    ``plant`` is a mapping or TOML text (see ``PlantSpec``; addresses are
    moved into the simulator's block), or None for keshsim's built-in plant.
    ``args`` go to keshsim as they are (``["--fault=no-answer"]``).
    ``work_dir`` holds the data, log, simulator folders, the plant file and
    keshsim's output (a fresh temporary folder, removed at ``stop()``, when
    not given). Use it as a context manager, or call ``start()`` and
    ``stop()``; ``stop()`` always ends the process, by its pid.
    """

    def __init__(
        self,
        plant: PlantSpec = None,
        *,
        keshsim: str | os.PathLike[str] | None = None,
        args: Sequence[str] = (),
        work_dir: str | os.PathLike[str] | None = None,
        library: Library | None = None,
        build_dir: str | None = None,
        ready_timeout: float = 15.0,
        blocks: str | Iterable[int] | None = None,
    ) -> None:
        self.program = find_keshsim(keshsim, build_dir)
        #: The blocks 127.B.0.0/16 this simulator may take (see ``parse_blocks``).
        self.blocks = parse_blocks(blocks)
        self._plant_spec = plant
        self._args = list(args)
        self._own_work = work_dir is None
        self.work_dir = Path(work_dir) if work_dir is not None else Path(tempfile.mkdtemp(prefix="keshsim-"))
        self._library = library
        self._build_dir = build_dir
        self._ready_timeout = ready_timeout
        self._process: subprocess.Popen[bytes] | None = None
        self._lock: int | None = None
        self._saved_env: dict[str, str | None] = {}
        self.block: int | None = None
        self.plant: list[PlantStation] = []
        #: The plant's stations by name; a name that is in several projects
        #: is given as "PROJECT/NAME". An unknown name raises
        #: UnknownStationError (a KeyError) naming the near ones.
        self.stations: StationMap = StationMap({}, [], "the simulator's plant")
        self.data_dir = self.work_dir / "data"
        self.log_dir = self.work_dir / "log"
        self.sim_root = self.work_dir / "sim"
        self.plant_path = self.work_dir / "plant.toml"
        self.bus_dir: Path | None = None

    # -- life ------------------------------------------------------------

    def __enter__(self) -> KeshSim:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def pid(self) -> int | None:
        """The simulator's pid while it runs."""
        return self._process.pid if self._process is not None else None

    @property
    def library(self) -> Library:
        """The library the stations call."""
        return self._library if self._library is not None else default_library()

    def _plant_mapping(self) -> dict[str, Any]:
        import tomllib

        spec = self._plant_spec
        if spec is None:
            spec = default_plant_text(self.program)
        if isinstance(spec, str):
            try:
                return tomllib.loads(spec)
            except tomllib.TOMLDecodeError as e:
                raise PlantError(f"the plant text: {e}") from None
        return dict(spec)

    def start(self) -> None:
        """Starts keshsim and waits for its ready line; KeshSimError when it
        does not come (the message holds keshsim's own)."""
        if self._process is not None:
            raise KeshSimError("this keshsim runs already")
        with _ACTIVE_LOCK:
            if _ACTIVE:
                raise KeshSimError(
                    "another KeshSim runs in this process: the library takes its bus and log "
                    "folders from the process environment, so one runs at a time"
                )
            _ACTIVE.append(self)
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self) -> None:
        if self._library is None:
            path = find_library_file(self._build_dir)
            current = _lib.current_default()
            if path is not None and (
                current is None or os.path.realpath(current.path) != os.path.realpath(path)
            ):
                self._library = load_library(path)
        plant = self._plant_mapping()
        for d in (self.data_dir, self.log_dir, self.sim_root):
            d.mkdir(mode=0o700, parents=True, exist_ok=True)
        # A socket name must fit 108 bytes: the bus lives in a short folder.
        self.bus_dir = Path(tempfile.mkdtemp(prefix="vrlkesh-bus-"))
        self._set_env()
        last_error = f"no free block of loopback addresses among 127.B.0.0/16, B in {_ranges(self.blocks)}"
        for block in self.blocks:
            lock = _take_lock(block)
            if lock is None:
                continue
            text = plant_to_toml(_rebased(plant, block))
            self.plant_path.write_text(text, encoding="utf-8")
            try:
                stations = read_plant(self.plant_path, keshsim=self.program)
            except PlantError:
                os.close(lock)
                raise
            outside = [s.name for s in stations if (int(ipaddress.IPv4Address(s.ip)) >> 16) & 0xFF != block]
            if outside:
                os.close(lock)
                raise PlantError(
                    f"the addresses of {', '.join(outside[:3])} run out of the block "
                    f"127.{block}.0.0/16 (the last two bytes of a plant's addresses are kept)"
                )
            if not _addresses_free([s.ip for s in stations]):
                os.close(lock)
                continue
            ok, why = self._launch()
            if ok:
                self._lock, self.block, self.plant = lock, block, stations
                names = collections.Counter(s.name for s in stations)
                self.stations = StationMap(
                    {
                        (s.name if names[s.name] == 1 else s.key):
                            Station.from_plant_station(s, library=self._library)
                        for s in stations
                    },
                    stations,
                    "the simulator's plant",
                )
                return
            os.close(lock)
            last_error = why
            if "in use" not in why:
                break
        raise KeshSimError(f"keshsim did not start: {last_error}")

    def _set_env(self) -> None:
        env = {
            "PYX_BUS_DIR": str(self.bus_dir),
            "VRL_LOG_DIR": str(self.log_dir),
            "VRL_SIM_ROOT": str(self.sim_root),
            "KESHSIM_DATA_DIR": str(self.data_dir),
            "KESHCTL_PLANT": str(self.plant_path),
        }
        for k, v in env.items():
            self._saved_env.setdefault(k, os.environ.get(k))
            os.environ[k] = v

    def _launch(self) -> tuple[bool, str]:
        out_path, err_path = self.work_dir / "keshsim.out", self.work_dir / "keshsim.err"
        argv = [
            self.program, "--foreground", "--plant", str(self.plant_path),
            "--data-dir", str(self.data_dir), *self._args,
        ]
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            self._process = subprocess.Popen(
                argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=dict(os.environ),
                start_new_session=True,
            )
        deadline = time.monotonic() + self._ready_timeout
        while time.monotonic() < deadline:
            if READY_LINE in out_path.read_text(errors="replace"):
                return True, ""
            if self._process.poll() is not None:
                break
            time.sleep(0.01)
        why = err_path.read_text(errors="replace").strip() or f"no ready line within {self._ready_timeout} s"
        self._end_process()
        return False, why

    def _end_process(self) -> int | None:
        p, self._process = self._process, None
        if p is None:
            return None
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return p.returncode

    def stop(self) -> int | None:
        """Stops keshsim by its pid (SIGTERM, SIGKILL after 5 s), gives the
        block and the environment back and removes the folders it made.
        Returns keshsim's exit status (None when it did not run)."""
        status = self._end_process()
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None
        for k, v in self._saved_env.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        self._saved_env.clear()
        if self.bus_dir is not None:
            shutil.rmtree(self.bus_dir, ignore_errors=True)
            self.bus_dir = None
        if self._own_work:
            shutil.rmtree(self.work_dir, ignore_errors=True)
        with _ACTIVE_LOCK:
            if self in _ACTIVE:
                _ACTIVE.remove(self)
        return status

    # -- the stations ----------------------------------------------------

    def station(self, name: str) -> Station:
        """The station ``NAME`` or ``PROJECT/NAME`` of the plant
        (UnknownStationError, with the near names, for another)."""
        return self.stations[name]

    def __getitem__(self, name: str) -> Station:
        return self.station(name)

    def _station_dir(self, name: str) -> Path:
        s = find_station(self.plant, name, "the simulator's plant")
        return self.data_dir / s.project / s.name

    # -- the simulator's side ---------------------------------------------

    def stores(self, name: str) -> Stores:
        """The files in the station's stores and the UCAs it has loaded, as
        keshsim keeps them in its data folder now."""
        d = self._station_dir(name)

        def listing(store: str) -> list[StoredFile]:
            folder = d / store
            files = []
            try:
                entries = sorted(os.scandir(os.fsencode(folder)), key=lambda e: e.name)
            except FileNotFoundError:
                return []
            for e in entries:
                if e.is_file(follow_symlinks=False):
                    st = e.stat(follow_symlinks=False)
                    files.append(
                        StoredFile(
                            KeshText(e.name),
                            st.st_size,
                            _dt.datetime.fromtimestamp(int(st.st_mtime), _dt.timezone.utc),
                        )
                    )
            return files

        return Stores(listing("uca"), listing("database"), listing("system"), self.loaded_ucas(name))

    def loaded_ucas(self, name: str) -> list[KeshText]:
        """The UCAs loaded online into the station (or its simulator), sorted."""
        try:
            data = (self._station_dir(name) / "loaded_ucas.txt").read_bytes()
        except FileNotFoundError:
            return []
        return [KeshText(line) for line in data.split(b"\n") if line]

    def requests(self, name: str) -> list[Request]:
        """The station's request journal: every file request and status
        change its management service received, in order."""
        try:
            text = (self._station_dir(name) / "requests.log").read_bytes()
        except FileNotFoundError:
            return []
        out = []
        for line in text.split(b"\n"):
            r = parse_request_line(os.fsdecode(line)) if line else None
            if r is not None:
                out.append(r)
        return out

    def simulator_folder(self, name: str) -> Path:
        """The station's simulator top folder (``VRL_SIM_ROOT/<project>/<station>``)."""
        s = find_station(self.plant, name, "the simulator's plant")
        return self.sim_root / s.project / s.name

    def list_stores(self, name: str | None = None) -> str:
        """``keshsim --list-stores`` as keshsim prints it."""
        return self._listing("--list-stores", name)

    def list_requests(self, name: str | None = None) -> str:
        """``keshsim --list-requests`` as keshsim prints it."""
        return self._listing("--list-requests", name)

    def _listing(self, option: str, name: str | None) -> str:
        argv = [self.program, "--plant", str(self.plant_path), "--data-dir", str(self.data_dir), option]
        if name:
            argv += ["--station", name]
        done = subprocess.run(argv, capture_output=True, timeout=30, check=False)
        if done.returncode != 0:
            raise KeshSimError(f"{' '.join(argv)}: {done.stderr.decode(errors='replace').strip()}")
        return done.stdout.decode(errors="replace")

    def output(self) -> str:
        """What keshsim printed on standard output (listeners, ready line, traces)."""
        return (self.work_dir / "keshsim.out").read_text(errors="replace")

    def messages(self) -> str:
        """keshsim's messages (standard error)."""
        return (self.work_dir / "keshsim.err").read_text(errors="replace")

    def library_log(self, kind: str = "error") -> list[KeshText]:
        """Lines the library wrote to its ``KESH_<kind>.log`` ("event" or
        "error") in this simulator's log folder."""
        lines: list[KeshText] = []
        for f in sorted(self.log_dir.glob(f"*_{kind}.log")):
            lines += [KeshText(x) for x in f.read_bytes().split(b"\n") if x]
        return lines

