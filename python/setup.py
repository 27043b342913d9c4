"""Build hook: the result-code table becomes vrlkesh/_codes.py.

The table lives once, in include/VRLKESHCtrl_codes.def beside this folder;
the built package carries it as generated code. Everything else is in
pyproject.toml.
"""

import importlib.util
import os
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent


def code_table() -> Path:
    named = os.environ.get("VRLKESH_CODES_DEF")
    path = Path(named) if named else HERE.parent / "include" / "VRLKESHCtrl_codes.def"
    if not path.is_file():
        raise SystemExit(f"vrlkesh: the result-code table {path} is missing (set VRLKESH_CODES_DEF)")
    return path


class BuildWithCodes(build_py):
    def run(self) -> None:
        super().run()
        spec = importlib.util.spec_from_file_location("_codedef", HERE / "vrlkesh" / "_codedef.py")
        assert spec and spec.loader
        codedef = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(codedef)
        table = code_table()
        rows = codedef.parse_code_table(table.read_text(encoding="utf-8"))
        target = Path(self.build_lib) / "vrlkesh" / "_codes.py"
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(codedef.render_module(rows, table.name), encoding="utf-8")


setup(cmdclass={"build_py": BuildWithCodes})
