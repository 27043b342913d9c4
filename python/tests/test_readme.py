"""The README's example runs as it stands."""

from __future__ import annotations

import os
import re
import subprocess
import sys

from conftest import SOURCE, TESTDATA_DLL
from test_fixture import PLUGIN_ARGS


def test_readme_example_passes(tmp_path):
    text = (SOURCE / "python" / "README.md").read_text()
    example = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    assert len(example.strip().splitlines()) <= 16
    (tmp_path / "build").mkdir()
    (tmp_path / "build" / "MYUCA.DLL").write_bytes(TESTDATA_DLL.read_bytes())
    (tmp_path / "test_example.py").write_text(example)
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *PLUGIN_ARGS, "test_example.py"],
        capture_output=True, text=True, timeout=120, cwd=tmp_path, env=dict(os.environ),
    )
    assert done.returncode == 0, done.stdout + done.stderr
