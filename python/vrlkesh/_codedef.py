"""Reader of the tables of ``include/``: result codes (``VRLKESHCtrl_codes.def``),
management statuses (``VRLKESHCtrl_status.def``) and the station's own results
(``VRLKESHCtrl_station_results.def``).

Each table is the one list of its kind, read by the library, keshctl and this
package alike. The package never carries a hand-written copy: the build turns
each table into a generated module (``_codes.py``, ``_status.py``,
``_station_results.py``), and a package used straight from the source tree
reads the tables themselves. This module has no imports from the package, so
that the build can load it on its own.
"""

from __future__ import annotations

import pprint
import re
from typing import Any, Callable, NamedTuple

_NUMBER = r"(0[xX][0-9A-Fa-f]+|[0-9]+)[uU]?"
_STRING = r'"((?:[^"\\]|\\.)*)"'

# VRL_RESULT_CODE(NAME, 0x20507001u, "meaning")
_CODE_ROW = re.compile(
    rf"^\s*VRL_RESULT_CODE\(\s*([A-Z_][A-Z0-9_]*)\s*,\s*{_NUMBER}\s*,\s*{_STRING}\s*\)\s*$"
)
# VRL_MNG_STATUS(3, "VRLKESHMNG_SLEEP_STATUS", "sleep", 3)
_STATUS_ROW = re.compile(
    rf"^\s*VRL_MNG_STATUS\(\s*{_NUMBER}\s*,\s*{_STRING}\s*,\s*{_STRING}\s*,\s*{_NUMBER}\s*\)\s*$"
)
# VRL_MNG_STATE(2, "in service: monitoring or online load")
_STATE_ROW = re.compile(rf"^\s*VRL_MNG_STATE\(\s*{_NUMBER}\s*,\s*{_STRING}\s*\)\s*$")
# VRL_STATION_RESULT(START_STOP, 2, "the station program is not running (stop asked for)")
_RESULT_ROW = re.compile(
    rf"^\s*VRL_STATION_RESULT\(\s*([A-Z_][A-Z0-9_]*)\s*,\s*{_NUMBER}\s*,\s*{_STRING}\s*\)\s*$"
)


def _text(quoted: str) -> str:
    return quoted.replace('\\"', '"').replace("\\\\", "\\")


def _rows(text: str, macro: str, pattern: re.Pattern[str]) -> list[re.Match[str]]:
    """The matches of every row of ``macro``; ValueError for a line that
    starts a row but does not parse, so that a change of a table's form fails
    the build rather than dropping rows."""
    out = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.lstrip().startswith(macro + "("):
            continue
        m = pattern.match(line)
        if m is None:
            raise ValueError(f"line {number}: not a {macro} row: {line.strip()}")
        out.append(m)
    return out


def parse_code_table(text: str) -> list[tuple[str, int, str]]:
    """The rows of the result-code table as (name, value, meaning), in table order."""
    rows = [
        (m.group(1), int(m.group(2), 0), _text(m.group(3)))
        for m in _rows(text, "VRL_RESULT_CODE", _CODE_ROW)
    ]
    if not rows:
        raise ValueError("no result-code rows")
    return rows


class StatusTable(NamedTuple):
    #: (value, constant of VRLKESHCtrl.h or "", words, simplified state)
    statuses: list[tuple[int, str, str, int]]
    #: (simplified state, words)
    states: list[tuple[int, str]]


def parse_status_table(text: str) -> StatusTable:
    """The management statuses and simplified states, in table order."""
    statuses = [
        (int(m.group(1), 0), _text(m.group(2)), _text(m.group(3)), int(m.group(4), 0))
        for m in _rows(text, "VRL_MNG_STATUS", _STATUS_ROW)
    ]
    states = [(int(m.group(1), 0), _text(m.group(2))) for m in _rows(text, "VRL_MNG_STATE", _STATE_ROW)]
    if not statuses or not states:
        raise ValueError("no management status or no simplified state rows")
    return StatusTable(statuses, states)


def parse_station_results(text: str) -> list[tuple[str, int, str]]:
    """The station's own results as (family, value, meaning), in table order."""
    rows = [
        (m.group(1), int(m.group(2), 0), _text(m.group(3)))
        for m in _rows(text, "VRL_STATION_RESULT", _RESULT_ROW)
    ]
    if not rows:
        raise ValueError("no station-result rows")
    return rows


class Table(NamedTuple):
    """One table of include/ and the module the build makes of it."""

    file: str  #: the file in include/
    module: str  #: the generated module of the package
    parse: Callable[[str], Any]  #: its reader; the module holds ROWS = parse(text)


TABLES = (
    Table("VRLKESHCtrl_codes.def", "_codes", parse_code_table),
    Table("VRLKESHCtrl_status.def", "_status", parse_status_table),
    Table("VRLKESHCtrl_station_results.def", "_station_results", parse_station_results),
)


def render_module(rows: Any, source: str) -> str:
    """A generated module for the installed package: ``ROWS``, the parsed table
    as plain tuples and lists."""
    plain = tuple(rows) if isinstance(rows, StatusTable) else rows
    return f"# Generated from {source} when the package was built. Do not edit.\nROWS = {pprint.pformat(plain, width=100)}\n"
