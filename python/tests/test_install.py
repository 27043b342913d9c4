"""The install of python/README.md, run exactly as it stands, offline: the
wheel of the build into a plain venv (no system site packages, so nothing of
the system's helps), and the source install with the flags it gives; then
the package works from each, and its pytest plugin comes from the entry
point alone."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

from conftest import SOURCE, build_dir

pytestmark = pytest.mark.skipif(
    build_dir() is None or not list((build_dir() / "python").glob("vrlkesh-*.whl")),
    reason="no build tree with the wheel (VRLKESH_BUILD_DIR)",
)


def readme_install_blocks() -> list[str]:
    text = (SOURCE / "python" / "README.md").read_text()
    section = text.split("## Install", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```sh\n(.*?)```", section, re.S)


def run(argv, **kw) -> str:
    done = subprocess.run(argv, capture_output=True, text=True, timeout=300, **kw)
    assert done.returncode == 0, f"{argv}:\n{done.stdout}\n{done.stderr}"
    return done.stdout + done.stderr


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    """A copy of the sources as a user has them (the package folder, the
    tables beside it) and the build tree at build/."""
    src = tmp_path / "src"
    shutil.copytree(SOURCE / "python", src / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", ".mypy_cache"))
    shutil.copytree(SOURCE / "include", src / "include")
    (src / "build").symlink_to(build_dir())
    return src


def user_env(home: Path) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "VRLKESH_CODES_DEF", "VRLKESH_TABLES_DIR", "VIRTUAL_ENV")}
    env["HOME"] = str(home)  # the README's ~
    return env


def run_block(block: str, tree: Path, home: Path) -> str:
    home.mkdir()
    return run(["sh", "-e", "-x", "-c", block], cwd=tree, env=user_env(home))


def test_the_wheel_installs_into_a_plain_venv_as_the_readme_says(tree, tmp_path):
    wheel_block = readme_install_blocks()[0]
    assert "build/python/vrlkesh-" in wheel_block and "--system-site-packages" not in wheel_block
    home = tmp_path / "home"
    said = run_block(wheel_block, tree, home)
    assert "Successfully installed vrlkesh-" in said and "Building wheel" not in said
    python = str(home / "kesh-venv" / "bin" / "python")
    env = user_env(home)
    check = textwrap.dedent("""
        import importlib.resources, importlib.util, os, sys, vrlkesh
        from vrlkesh import _codes, _status, _station_results
        from vrlkesh.keshsim import KeshSim
        assert vrlkesh.__file__.startswith(sys.prefix), vrlkesh.__file__
        assert importlib.util.find_spec("pytest") is None  # nothing of the system's
        assert importlib.resources.files("vrlkesh").joinpath("py.typed").is_file()
        assert len(vrlkesh.codes.TABLE) == len(_codes.ROWS) > 20
        assert vrlkesh.MngStatus.OFFLINE_LOAD.words == "offline load"
        with KeshSim(build_dir=os.environ["VRLKESH_BUILD_DIR"]) as sim:
            print(vrlkesh.Plant.from_simulator(sim).status().check().results["FCS0101"])
    """)
    assert run([python, "-c", check], env=env, cwd=tmp_path).split()[-1] == "4"


def test_the_source_install_with_the_flags_the_readme_gives(tree, tmp_path):
    source_block = readme_install_blocks()[1]
    assert "./python" in source_block
    home = tmp_path / "home"
    run_block(source_block, tree, home)
    python = str(home / "kesh-venv" / "bin" / "python")
    env = user_env(home)
    where = run([python, "-c", "import vrlkesh, vrlkesh._station_results; print(vrlkesh.__file__)"],
                env=env, cwd=tmp_path)
    assert where.strip().startswith(str(home / "kesh-venv")), where
    test = tmp_path / "test_user.py"
    test.write_text(textwrap.dedent("""
        import pytest
        @pytest.mark.keshsim(plant={"station": [{"name": "FCS0101", "ip": "127.0.0.11"}]})
        def test_status(keshsim):
            assert keshsim.stations["FCS0101"].status() == 4
    """))
    out = run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(test)], env=env, cwd=tmp_path)
    assert "1 passed" in out
