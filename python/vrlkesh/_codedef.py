"""Reader of the result-code table (``VRLKESHCtrl_codes.def``).

The table is the one list of result codes of the library. The package never
carries a hand-written copy: the build turns the table into ``_codes.py``,
and a package used straight from the source tree reads the table itself.
This module has no imports from the package, so that the build can load it
on its own.
"""

from __future__ import annotations

import re

# VRL_RESULT_CODE(NAME, 0x20507001u, "meaning")
_ROW = re.compile(
    r'^\s*VRL_RESULT_CODE\(\s*([A-Z_][A-Z0-9_]*)\s*,\s*(0[xX][0-9A-Fa-f]+|[0-9]+)[uU]?\s*,'
    r'\s*"((?:[^"\\]|\\.)*)"\s*\)\s*$'
)


def parse_code_table(text: str) -> list[tuple[str, int, str]]:
    """The rows of the table as (name, value, meaning), in table order.

    Raises ValueError for a line that starts a row but does not parse, so
    that a change of the table's form fails the build rather than dropping
    codes.
    """
    rows: list[tuple[str, int, str]] = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.lstrip().startswith("VRL_RESULT_CODE("):
            continue
        m = _ROW.match(line)
        if m is None:
            raise ValueError(f"line {number}: not a result-code row: {line.strip()}")
        meaning = m.group(3).replace('\\"', '"').replace("\\\\", "\\")
        rows.append((m.group(1), int(m.group(2).rstrip("uU"), 0), meaning))
    if not rows:
        raise ValueError("no result-code rows")
    return rows


def render_module(rows: list[tuple[str, int, str]], source: str) -> str:
    """``_codes.py`` for the installed package."""
    lines = [
        f"# Generated from {source} when the package was built. Do not edit.",
        "ROWS: list[tuple[str, int, str]] = [",
    ]
    lines += [f"    ({name!r}, 0x{value:08X}, {meaning!r})," for name, value, meaning in rows]
    lines.append("]")
    return "\n".join(lines) + "\n"
