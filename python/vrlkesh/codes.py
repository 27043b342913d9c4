"""Result codes of the library: names and meanings from the one table.

The installed package carries ``_codes.py``, generated from
``include/VRLKESHCtrl_codes.def`` when it was built; used from the source
tree, the package reads that file itself (or the one named by the
environment variable ``VRLKESH_CODES_DEF``).
"""

from __future__ import annotations

import importlib
import os
from pathlib import Path
from typing import NamedTuple

from ._codedef import parse_code_table

#: Directory creation and custom install pass an operating-system error
#: number n (Windows numbering) on as ``SYSTEM_BASE + n``.
SYSTEM_BASE = 0x20507000
_SYSTEM_SPAN = 0x10000


class ResultCode(NamedTuple):
    """One row of the table."""

    name: str
    value: int
    meaning: str


def _load_rows() -> list[tuple[str, int, str]]:
    named = os.environ.get("VRLKESH_CODES_DEF")
    if named:
        return parse_code_table(Path(named).read_text(encoding="utf-8"))
    try:
        generated = importlib.import_module(f"{__package__}._codes")
    except ImportError:
        pass
    else:
        rows: list[tuple[str, int, str]] = generated.ROWS
        return rows
    # Used from the source tree: the table beside the package.
    source = Path(__file__).resolve().parent.parent.parent / "include" / "VRLKESHCtrl_codes.def"
    if not source.is_file():
        raise ImportError(
            "vrlkesh: no result-code table: the package was not built (pip install), "
            "and include/VRLKESHCtrl_codes.def is not beside it; set VRLKESH_CODES_DEF"
        )
    return parse_code_table(source.read_text(encoding="utf-8"))


#: Every code of the table, in table order.
TABLE: tuple[ResultCode, ...] = tuple(ResultCode(*row) for row in _load_rows())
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
