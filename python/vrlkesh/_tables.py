"""Where the package finds the tables of include/.

The installed package carries them as modules generated when it was built
(``_codes.py``, ``_status.py``, ``_station_results.py``); used from the
source tree, it reads ``include/`` beside the package. The environment
variable ``VRLKESH_TABLES_DIR`` names another folder holding the ``.def``
files, ``VRLKESH_CODES_DEF`` another result-code table alone.
"""

from __future__ import annotations

import importlib
import os
from pathlib import Path
from typing import Any

from ._codedef import TABLES, Table

TABLES_ENV = "VRLKESH_TABLES_DIR"
CODES_ENV = "VRLKESH_CODES_DEF"


def _table(module: str) -> Table:
    return next(t for t in TABLES if t.module == module)


def source_file(module: str) -> Path | None:
    """The ``.def`` file to read instead of the generated module, when one is
    named by the environment; None otherwise."""
    t = _table(module)
    if t.module == "_codes" and os.environ.get(CODES_ENV):
        return Path(os.environ[CODES_ENV])
    if os.environ.get(TABLES_ENV):
        return Path(os.environ[TABLES_ENV]) / t.file
    return None


def load(module: str) -> Any:
    """The rows of the table of generated module ``module`` (see ``TABLES``)."""
    t = _table(module)
    named = source_file(module)
    if named is not None:
        return t.parse(named.read_text(encoding="utf-8"))
    try:
        generated = importlib.import_module(f"{__package__}.{module}")
    except ImportError:
        pass
    else:
        return generated.ROWS
    # Used from the source tree: the tables beside the package.
    source = Path(__file__).resolve().parent.parent.parent / "include" / t.file
    if not source.is_file():
        raise ImportError(
            f"vrlkesh: no table {t.file}: the package was not built (pip install), and "
            f"include/{t.file} is not beside it; set {TABLES_ENV}"
        )
    return t.parse(source.read_text(encoding="utf-8"))
