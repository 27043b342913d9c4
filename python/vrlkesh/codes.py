"""Result codes of the library and the station's own results: names and
meanings from the one table of each.

The installed package carries ``_codes.py`` and ``_station_results.py``,
generated from ``include/VRLKESHCtrl_codes.def`` and
``include/VRLKESHCtrl_station_results.def`` when it was built; used from the
source tree, the package reads those files itself (see ``_tables``).
"""

from __future__ import annotations

from typing import NamedTuple

from . import _tables

#: Directory creation and custom install pass an operating-system error
#: number n (Windows numbering) on as ``SYSTEM_BASE + n``.
SYSTEM_BASE = 0x20507000
_SYSTEM_SPAN = 0x10000


class ResultCode(NamedTuple):
    """One row of the table."""

    name: str
    value: int
    meaning: str


#: Every code of the table, in table order.
TABLE: tuple[ResultCode, ...] = tuple(ResultCode(*row) for row in _tables.load("_codes"))
_BY_VALUE = {c.value: c for c in TABLE}
_BY_NAME = {c.name: c for c in TABLE}

globals().update({c.name: c.value for c in TABLE})


def by_name(name: str) -> ResultCode:
    """The table row named ``name``; KeyError when there is none."""
    return _BY_NAME[name]


# The exports that pass operating-system errors on as SYSTEM_BASE + n, and the
# table codes they return themselves; any other value of that span from them
# is an operating-system error even where a code of another family has the
# same value (SYSTEM_BASE + 5, access denied, is also VRLERR_KESHCTRL_NODEST).
_SYSTEM_EXPORTS = frozenset({"MakeDirectory", "EntryCopy", "VRLKESHEntryCustom"})
_OWN_CODES_OF_SYSTEM_EXPORTS = frozenset({
    "VRLERR_KESHCTRL_FILE", "VRLERR_KESHCTRL_NOMEMORY", "VRLERR_KESHCTRL_NAMETOOLONG",
    "VRLERR_KESHCTRL_FILEBUSY", "VRLERR_KESHCTRL_ACCESSDENIED", "VRLERR_KESHCTRL_COPYFAILED",
    "VRLERR_KESHCTRL_NOTFOUND",
})


def describe(code: int, export: str | None = None) -> ResultCode | None:
    """Name and meaning of ``code`` (as returned by ``export``, when known): a
    row of the table, an operating-system error passed on as
    ``SYSTEM_BASE + n``, or None for a value the table does not hold (a
    station's own result, -1)."""
    row = _BY_VALUE.get(code)
    system_span = SYSTEM_BASE < code < SYSTEM_BASE + _SYSTEM_SPAN
    if row is not None and not (
        system_span and export in _SYSTEM_EXPORTS and row.name not in _OWN_CODES_OF_SYSTEM_EXPORTS
    ):
        return row
    if system_span:
        n = code - SYSTEM_BASE
        return ResultCode(
            f"VRLERR_KESHCTRL_SYSTEM+{n}", code, f"operating-system error {n} (Windows numbering)"
        )
    return None


def code_value(name: str) -> int:
    """The value of the code ``name`` (``code_value("VRLERR_KESHCTRL_CONNECT")``)."""
    return _BY_NAME[name].value


class StationResult(NamedTuple):
    """One row of the table of the station's own results: a value the station
    answered with, and what it means in its family."""

    family: str  #: "START_STOP", "TRANSFER" or "ONLINE_LOAD"
    value: int
    meaning: str

    @property
    def name(self) -> str:
        """How keshctl names it: "station result 2"."""
        return f"station result {self.value}"


#: Every station result of the table, in table order.
STATION_RESULTS: tuple[StationResult, ...] = tuple(
    StationResult(*row) for row in _tables.load("_station_results")
)
_RESULT_BY_KEY = {(r.family, r.value): r for r in STATION_RESULTS}

#: The family of station results each export can meet: the start and stop
#: exports pass the station's result on as it came, the offline-load exports
#: the file service's verdict, the online-load exports get the station's
#: answer to a loading entry (returned as VRLERR_KESHCTRL_BUSIO, the answer in
#: the library's log).
EXPORT_FAMILY: dict[str, str] = {
    **{
        f"VRL{a}{v}KESH{t}": "START_STOP"
        for a in ("", "Async") for v in ("Start", "Stop") for t in ("", "bySocket")
    },
    **{
        f"VRLKESH{e}": "TRANSFER"
        for e in ("SendUCA", "SendDB", "SendSystem", "DeleteSystemFile", "CleanDB")
    },
    **{
        f"VRLKESH{s}Online{u}LoadUCA": "ONLINE_LOAD" for s in ("", "Sim") for u in ("", "Un")
    },
}


def station_result(export: str, value: int) -> StationResult | None:
    """The meaning of ``value`` as the station's own result of ``export``, or
    None when that export's family has no such result."""
    family = EXPORT_FAMILY.get(export)
    return _RESULT_BY_KEY.get((family, value)) if family else None
