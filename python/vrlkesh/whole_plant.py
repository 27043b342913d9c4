"""Whole plants: the read calls of every station of a plant at once.

``Plant`` holds the stations of a plant file or of a running simulator and
runs the read calls (management status, status word, simplified state, key
code, access counts) for all of them over a bounded pool of threads. Each
call returns a ``PlantReading``: the result of every station that answered
and the error of every one that did not, so that one failure hides none of
the others::

    plant = vrlkesh.Plant.from_file("plant.toml")
    reading = plant.status()
    for name, error in reading.errors.items():
        print(name, error)
    in_service = [n for n, s in reading.results.items() if s == vrlkesh.MngStatus.MONITORING]
"""

from __future__ import annotations

import collections
import ctypes
import itertools
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from ctypes import c_uint16, c_uint32
from dataclasses import dataclass, field
from typing import Any, Callable, Generic, Iterable, Iterator, Mapping, TypeVar

from . import plant as _plant
from ._lib import Library
from .station import AccessCount, StateAndKeyCode, Station, StatusWord

T = TypeVar("T")

#: Threads of a plant's pool unless told otherwise.
DEFAULT_WORKERS = 64


@dataclass(frozen=True)
class PlantReading(Generic[T]):
    """The outcome of one call on every station of a plant, by station name
    (PROJECT/NAME for a name that is in several projects), in plant order."""

    #: The stations that answered and what they answered.
    results: dict[str, T]
    #: The stations whose call failed and the exception it raised (a
    #: ``KeshError`` subclass for a failed export).
    errors: dict[str, Exception]
    #: Every station name, in plant order.
    names: tuple[str, ...] = field(repr=False)
    #: Wall time of the whole call.
    seconds: float = 0.0

    @property
    def ok(self) -> bool:
        """True when every station answered."""
        return not self.errors

    def __len__(self) -> int:
        return len(self.names)

    def __iter__(self) -> Iterator[str]:
        return iter(self.names)

    def __getitem__(self, name: str) -> T:
        """The result of station ``name``; its error is raised when it failed."""
        if name in self.errors:
            raise self.errors[name]
        return self.results[name]

    def check(self) -> PlantReading[T]:
        """Returns itself when every station answered; else raises an
        ExceptionGroup of the errors (``except* NoConnectionError`` picks a kind)."""
        if self.errors:
            raise ExceptionGroup(
                f"{len(self.errors)} of {len(self.names)} stations failed", list(self.errors.values())
            )
        return self


class Plant:
    """The stations of a plant, for calls on all of them at once.

    ``stations`` is a mapping of names to ``Station`` (a simulator's
    ``stations``) or stations and plant entries, named then by station name
    (PROJECT/NAME for a name in several projects). ``workers`` bounds the
    threads that run the calls (64 by default; the library lets calls of
    different threads run in parallel). Use it as a context manager, or call
    ``close()``, to end the pool's threads early; they end with the process
    otherwise.
    """

    def __init__(
        self,
        stations: Mapping[str, Station] | Iterable[Station | _plant.PlantStation],
        *,
        workers: int = DEFAULT_WORKERS,
        library: Library | None = None,
    ) -> None:
        if workers < 1:
            raise ValueError("workers must be at least 1")
        if isinstance(stations, Mapping):
            named = dict(stations)
        else:
            items = [
                s if isinstance(s, Station) else Station.from_plant_station(s, library=library)
                for s in stations
            ]
            count = collections.Counter(s.station for s in items)
            named = {(s.station if count[s.station] == 1 else f"{s.project}/{s.station}"): s for s in items}
        if library is not None:
            named = {
                k: Station(s.project, s.station, s.ip, s.domain, s.number, library=library)
                for k, s in named.items()
            }
        self.stations: dict[str, Station] = named
        self.workers = workers
        self._pool: ThreadPoolExecutor | None = None
        self._pool_lock = threading.Lock()

    @classmethod
    def from_file(
        cls,
        plant: str | os.PathLike[str] | None = None,
        *,
        workers: int = DEFAULT_WORKERS,
        library: Library | None = None,
    ) -> Plant:
        """The stations of a plant file, read by keshsim's reader as keshctl
        reads it (``plant``, else env ``KESHCTL_PLANT``, else
        ``KESHSIM_PLANT``, else keshsim's built-in plant)."""
        return cls(_plant.load_plant(plant), workers=workers, library=library)

    @classmethod
    def from_simulator(cls, sim: Any, *, workers: int = DEFAULT_WORKERS) -> Plant:
        """The stations of a running ``vrlkesh.keshsim.KeshSim`` (or the
        ``keshsim`` fixture)."""
        return cls(sim.stations, workers=workers)

    def __repr__(self) -> str:
        return f"vrlkesh.Plant({len(self.stations)} stations, workers={self.workers})"

    def __len__(self) -> int:
        return len(self.stations)

    def __iter__(self) -> Iterator[str]:
        return iter(self.stations)

    def __getitem__(self, name: str) -> Station:
        return self.stations[name]

    def __enter__(self) -> Plant:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Ends the pool's threads (a later call starts them again)."""
        with self._pool_lock:
            pool, self._pool = self._pool, None
        if pool is not None:
            pool.shutdown(wait=True)

    # -- the calls -------------------------------------------------------

    def status(self) -> PlantReading[int]:
        """The management status of every station (``Station.status()``)."""
        return self._read("VRLGetKESHMngStatus", (c_uint16,), lambda v: v[0].value)

    def status_word(self) -> PlantReading[StatusWord]:
        """Management status and key code of every station, one request each."""
        return self._read(
            "VRLGetKESHMngStatus1", (c_uint32,), lambda v: StatusWord(v[0].value & 0xFFFF, v[0].value >> 16)
        )

    def state(self) -> PlantReading[int]:
        """The simplified state of every station (``Station.state()``)."""
        return self._read("VRLGetKESHStatus", (c_uint16,), lambda v: v[0].value)

    def state_and_key_code(self) -> PlantReading[StateAndKeyCode]:
        """Simplified state and key code of every station."""
        return self._read(
            "VRLGetKESHStatusAndKeyCode", (c_uint16, c_uint16),
            lambda v: StateAndKeyCode(v[0].value, v[1].value),
        )

    def access_counts(self, *, max_rows: int | None = None) -> PlantReading[list[AccessCount]]:
        """The access-count table of every station. The library keeps one
        open station-information listing per process, so the stations are
        read one after the other (still each with its own result or error)."""
        return self.map(lambda s: s.access_counts(max_rows=max_rows), workers=1)

    def map(self, call: Callable[[Station], T], *, workers: int | None = None) -> PlantReading[T]:
        """``call(station)`` for every station over the pool (at most
        ``workers`` at a time): any call of ``Station``, or a function of your
        own."""
        names = tuple(self.stations)
        stations = [self.stations[n] for n in names]
        out: list[Any] = [None] * len(names)
        failed: list[Exception | None] = [None] * len(names)

        def run(next_index: Callable[[], int]) -> None:
            while (i := next_index()) < len(stations):
                try:
                    out[i] = call(stations[i])
                except Exception as e:  # noqa: BLE001 - a station's failure is its result
                    failed[i] = e

        return self._run(names, run, out, failed, workers)

    # -- the pool --------------------------------------------------------

    def _executor(self) -> ThreadPoolExecutor:
        with self._pool_lock:
            if self._pool is None:
                self._pool = ThreadPoolExecutor(self.workers, thread_name_prefix="vrlkesh-plant")
            return self._pool

    def _run(
        self,
        names: tuple[str, ...],
        run: Callable[[Callable[[], int]], None],
        out: list[Any],
        failed: list[Exception | None],
        workers: int | None,
    ) -> PlantReading[Any]:
        started = time.perf_counter()
        # Each worker takes the next station as it is free: no station waits
        # behind a slow one. next() on a count is atomic under the GIL.
        counter = itertools.count()
        next_index: Callable[[], int] = counter.__next__
        n = min(workers or self.workers, self.workers, len(names))
        if n <= 1:
            run(next_index)
        else:
            pool = self._executor()
            for f in [pool.submit(run, next_index) for _ in range(n)]:
                f.result()
        results = {names[i]: out[i] for i in range(len(names)) if failed[i] is None}
        errors = {names[i]: e for i, e in enumerate(failed) if e is not None}
        return PlantReading(results, errors, names, time.perf_counter() - started)

    def _read(
        self, export: str, outputs: tuple[type[Any], ...], value: Callable[[list[Any]], Any]
    ) -> PlantReading[Any]:
        """One read export on every station: the arguments encoded once, the
        ctypes function called straight from the workers (a whole-plant poll
        spends its time in the calls, not in Python)."""
        names = tuple(self.stations)
        stations = [self.stations[n] for n in names]
        out: list[Any] = [None] * len(names)
        failed: list[Exception | None] = [None] * len(names)
        prepared: list[tuple[Any, Library, tuple[Any, ...]] | None] = []
        for i, s in enumerate(stations):
            try:
                lib = s.library
                prepared.append((lib.function(export), lib, s._args()))
            except Exception as e:  # noqa: BLE001 - a station that cannot be called is its result
                failed[i] = e
                prepared.append(None)

        def run(next_index: Callable[[], int]) -> None:
            cells = [t() for t in outputs]
            refs = [ctypes.byref(c) for c in cells]
            while (i := next_index()) < len(prepared):
                p = prepared[i]
                if p is None:
                    continue
                fn, lib, args = p
                rc = fn(*args, *refs)
                if rc == 0:
                    out[i] = value(cells)
                else:
                    failed[i] = lib.error(export, rc)

        return self._run(names, run, out, failed, None)
