"""The package's own tests: the plugin comes from the entry point once the
package is installed, from the source tree otherwise."""

from __future__ import annotations

import os
import shutil
from importlib.metadata import entry_points
from pathlib import Path

import pytest

if not any(ep.name == "vrlkesh" for ep in entry_points(group="pytest11")):
    pytest_plugins = ["vrlkesh.pytest_plugin"]

SOURCE = Path(__file__).resolve().parent.parent.parent  # the repository
TESTDATA_DLL = SOURCE / "custom" / "testdata" / "dll" / "basic64.dll"


def build_dir() -> Path | None:
    d = os.environ.get("VRLKESH_BUILD_DIR")
    return Path(d) if d else None


@pytest.fixture
def project(tmp_path: Path) -> Path:
    """Project files as the loads take them: a UCA DLL, database files and
    system files."""
    p = tmp_path / "project"
    (p / "MYUCA" / "Release").mkdir(parents=True)
    shutil.copy(TESTDATA_DLL, p / "MYUCA" / "Release" / "MYUCA.DLL")
    (p / "SFDATA.L").write_bytes(os.urandom(20000))
    (p / "SFDATA.A").write_bytes(os.urandom(3000))
    (p / "SIM").mkdir()
    (p / "SIM" / "SYSTEM1.DAT").write_bytes(b"system file one\n")
    (p / "SIM" / "SYSTEM2.DAT").write_bytes(b"system file two\n")
    return p
