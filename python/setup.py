"""Build hook: the tables of include/ become generated modules of the package
(``vrlkesh/_codes.py``, ``_status.py``, ``_station_results.py``).

The tables live once, in include/ beside this folder (or in the folder named
by VRLKESH_TABLES_DIR); the built package carries them as generated code.
Everything else is in pyproject.toml.
"""

import importlib.util
import os
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent


def table_file(name: str) -> Path:
    if name == "VRLKESHCtrl_codes.def" and os.environ.get("VRLKESH_CODES_DEF"):
        path = Path(os.environ["VRLKESH_CODES_DEF"])
    else:
        path = Path(os.environ.get("VRLKESH_TABLES_DIR") or HERE.parent / "include") / name
    if not path.is_file():
        raise SystemExit(f"vrlkesh: the table {path} is missing (set VRLKESH_TABLES_DIR)")
    return path


class BuildWithTables(build_py):
    def run(self) -> None:
        super().run()
        spec = importlib.util.spec_from_file_location("_codedef", HERE / "vrlkesh" / "_codedef.py")
        assert spec and spec.loader
        codedef = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(codedef)
        for table in codedef.TABLES:
            path = table_file(table.file)
            rows = table.parse(path.read_text(encoding="utf-8"))
            target = Path(self.build_lib) / "vrlkesh" / f"{table.module}.py"
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(codedef.render_module(rows, path.name), encoding="utf-8")


setup(cmdclass={"build_py": BuildWithTables})
