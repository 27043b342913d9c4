"""pytest plugin of vrlkesh: keshsim as a fixture.

Registered through the package's ``pytest11`` entry point, so installing the
package is enough. Fixtures:

``keshsim``
    A started ``vrlkesh.keshsim.KeshSim`` with the plant of the test's
    ``@pytest.mark.keshsim(plant=..., args=[...], block=...)`` marker (a
    mapping or TOML text; keshsim's built-in plant without one). ``keshsim.stations`` maps
    station names to ``vrlkesh.Station`` objects; ``stores()``,
    ``loaded_ucas()`` and ``requests()`` show the simulator's side. It is
    stopped by its pid after the test, also when the test fails.

``keshsim_factory``
    ``keshsim_factory(plant=None, args=(), block=None)`` starts one for tests
    that need to choose at run time; each is stopped after the test.

Options: ``--keshsim PATH`` (else env ``KESHSIM``), ``--kesh-build DIR`` (a
build tree: ``DIR/sim/keshsim`` and ``DIR/lib/libVRLKESHCtrl.so.1``; else env
``VRLKESH_BUILD_DIR``), else keshsim on PATH and the library by its SONAME
(or env ``VRLKESH_LIBRARY``). ``--keshsim-block SPEC`` (else env
``VRLKESH_KESHSIM_BLOCK``, else the ini setting ``keshsim_block``): the
blocks 127.B.0.0/16 the simulators may take, "150-159" (default 100-199); a
marker's ``block=`` wins for its test. The simulator's folders are below pytest's
temporary folder of the test, so they are kept for a look after a failure.
"""

from __future__ import annotations

import os
from typing import Any, Callable, Iterator, Sequence

import pytest

from . import _lib
from .keshsim import BLOCK_ENV, KeshSim, PlantSpec, find_library_file


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("vrlkesh", "keshsim fixture")
    group.addoption("--keshsim", dest="vrlkesh_keshsim", default=None,
                    help="the keshsim program (default: env KESHSIM, the build tree, PATH)")
    group.addoption("--kesh-build", dest="vrlkesh_build", default=None,
                    help="a build tree with sim/keshsim and lib/libVRLKESHCtrl.so.1")
    group.addoption("--keshsim-block", dest="vrlkesh_block", default=None,
                    help="the blocks 127.B.0.0/16 the simulators may take: B, B1-B2, "
                         "127.B.0.0/16, comma-separated (default: env VRLKESH_KESHSIM_BLOCK, "
                         "the ini setting keshsim_block, else 100-199)")
    parser.addini("keshsim_block", "the blocks 127.B.0.0/16 the keshsim fixture may take (B1-B2)",
                  default="")


def pytest_configure(config: pytest.Config) -> None:
    # With a build tree, calls outside the fixture use its library too.
    library = find_library_file(config.getoption("vrlkesh_build"))
    if library is not None and _lib.current_default() is None:
        _lib.load_library(library)
    config.addinivalue_line(
        "markers",
        "keshsim(plant=None, args=(), block=None): the plant (mapping or TOML text), keshsim "
        "arguments and address blocks of the keshsim fixture",
    )


def _blocks(config: pytest.Config) -> str | None:
    """The address plan of the run: the option, else the environment, else the ini setting."""
    option: str | None = config.getoption("vrlkesh_block")
    ini = str(config.getini("keshsim_block") or "")
    return option or os.environ.get(BLOCK_ENV) or ini or None


def _options(config: pytest.Config) -> dict[str, Any]:
    return {
        "keshsim": config.getoption("vrlkesh_keshsim"),
        "build_dir": config.getoption("vrlkesh_build"),
        "blocks": _blocks(config),
    }


@pytest.fixture
def keshsim_factory(
    request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory
) -> Iterator[Callable[..., KeshSim]]:
    """Starts keshsim simulators for the test: ``keshsim_factory(plant, args)``."""
    started: list[KeshSim] = []
    options = _options(request.config)

    def start(plant: PlantSpec = None, args: Sequence[str] = (), block: Any = None) -> KeshSim:
        work = tmp_path_factory.mktemp("keshsim")
        chosen = dict(options, blocks=block) if block is not None else options
        sim = KeshSim(plant, args=args, work_dir=work, **chosen)
        started.append(sim)
        sim.start()
        return sim

    try:
        yield start
    finally:
        for sim in reversed(started):
            sim.stop()


@pytest.fixture
def keshsim(request: pytest.FixtureRequest, keshsim_factory: Callable[..., KeshSim]) -> KeshSim:
    """A running keshsim with the plant of the test's ``keshsim`` marker."""
    marker = request.node.get_closest_marker("keshsim")
    kwargs: dict[str, Any] = dict(marker.kwargs) if marker else {}
    if marker and marker.args:
        kwargs.setdefault("plant", marker.args[0])
    return keshsim_factory(kwargs.get("plant"), kwargs.get("args", ()), kwargs.get("block"))
