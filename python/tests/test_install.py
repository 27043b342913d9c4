"""pip install of the package, offline, and its pytest plugin found through
the entry point alone."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import SOURCE


def run(argv, **kw):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=300, **kw)
    assert done.returncode == 0, f"{argv}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.mark.skipif(shutil.which("keshsim") is None and not os.environ.get("VRLKESH_BUILD_DIR"),
                    reason="no keshsim to run the installed plugin against")
def test_pip_install_offline_then_the_plugin_runs_from_the_entry_point(tmp_path):
    # A copy of the source as a release tarball would hold it: the package
    # folder and the code table beside it.
    src = tmp_path / "src"
    shutil.copytree(SOURCE / "python", src / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", ".mypy_cache"))
    (src / "include").mkdir()
    shutil.copy(SOURCE / "include" / "VRLKESHCtrl_codes.def", src / "include")
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VRLKESH_CODES_DEF")}
    env["PIP_NO_INDEX"] = "1"  # nothing may be downloaded
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "-q", str(src / "python")],
        env=env, cwd=tmp_path)

    where = run([python, "-c", textwrap.dedent("""
        import importlib.resources, vrlkesh, vrlkesh._codes
        print(vrlkesh.__file__)
        print(importlib.resources.files("vrlkesh").joinpath("py.typed").is_file())
        print(len(vrlkesh.codes.TABLE), len(vrlkesh._codes.ROWS))
    """)], env=env, cwd=tmp_path).split()
    assert where[0].startswith(str(venv)), where
    assert where[1] == "True"
    assert where[2] == where[3] and int(where[2]) > 20

    test = tmp_path / "test_user.py"
    test.write_text(textwrap.dedent("""
        import pytest
        @pytest.mark.keshsim(plant={"station": [{"name": "FCS0101", "ip": "127.0.0.11"}]})
        def test_status(keshsim):
            assert keshsim.stations["FCS0101"].status() == 4
    """))
    out = run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(test)], env=env, cwd=tmp_path)
    assert "1 passed" in out
