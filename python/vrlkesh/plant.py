"""Stations by name from a plant file: the lookup of ``keshctl -s NAME``.

The file is read by keshsim's own reader (``keshsim --print-plant --json``,
see ``vrlkesh.keshsim.read_plant``), so that keshsim, keshctl and this
package can never read one file differently; this module keeps only the
lookup. A name alone, or ``PROJECT/NAME`` when the name is in several
projects; an unknown name is answered with the near names keshctl offers.
The file is ``plant=``, else the environment variable ``KESHCTL_PLANT``,
else ``KESHSIM_PLANT``, else keshsim's built-in plant.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Mapping, Sequence


class PlantError(ValueError):
    """The plant file cannot be read, is not a plant, or lacks the station."""


class UnknownStationError(PlantError, KeyError):
    """No station of that name: the message lists the near names (or, for a
    small plant, all of them). A KeyError too, for lookups in a mapping."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


@dataclass(frozen=True)
class PlantStation:
    """One station of a plant: how the library addresses it, and what keshsim
    read for it (``table``: project, name, ip, domain, number, mng_status,
    key_code, running, simulator, common_files)."""

    project: str
    name: str
    ip: str
    domain: int
    number: int
    table: Mapping[str, Any] = field(default_factory=dict, compare=False, repr=False)

    @property
    def address(self) -> int:
        """The 16-bit station address of the information calls."""
        return self.domain << 8 | self.number

    @property
    def simulator(self) -> bool:
        """Also attached to the simulator bus."""
        return bool(self.table.get("simulator", False))

    @property
    def key(self) -> str:
        """"PROJECT/NAME"."""
        return f"{self.project}/{self.name}"


def plant_path(plant: str | os.PathLike[str] | None = None) -> Path | None:
    """The plant file keshctl would read: ``plant``, else ``KESHCTL_PLANT``,
    else ``KESHSIM_PLANT``, else None (keshsim's built-in plant)."""
    if plant is not None and os.fspath(plant):
        return Path(plant)
    for env in ("KESHCTL_PLANT", "KESHSIM_PLANT"):
        if os.environ.get(env):
            return Path(os.environ[env])
    return None


def where(path: str | os.PathLike[str] | None) -> str:
    """How a lookup names the plant: "plant FILE" or "the default plant"."""
    return f"plant {os.fspath(path)}" if path else "the default plant"


def load_plant(plant: str | os.PathLike[str] | None = None) -> list[PlantStation]:
    """The stations of the plant file (see ``plant_path``), read as keshctl
    reads plants (any IPv4 address: plants of real stations too)."""
    from .keshsim import read_plant  # keshsim's reader; that module needs this one

    return read_plant(plant_path(plant), any_address=True)


def parse_plant(text: str, *, any_address: bool = False) -> list[PlantStation]:
    """The stations of a plant description given as text, read by keshsim
    (loopback addresses only, unless ``any_address``)."""
    from .keshsim import read_plant_text

    return read_plant_text(text, any_address=any_address)


def _distance(a: bytes, b: bytes) -> int:
    # Edits between two names, letters compared without regard to case.
    row = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        diag, row[0] = row[0], i
        ca = a[i - 1 : i].upper()
        for j in range(1, len(b) + 1):
            up = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diag + (ca != b[j - 1 : j].upper()))
            diag = up
    return row[len(b)]


def nearest_names(stations: Sequence[PlantStation], lookup: str) -> list[str]:
    """Up to three names of the plant a typo away from ``lookup``, as
    PROJECT/NAME, nearest first (keshctl's suggestions)."""
    with_project = "/" in lookup
    asked = lookup.encode()
    scored = sorted(
        ((_distance(asked, (s.key if with_project else s.name).encode()), s.key) for s in stations),
        key=lambda x: x[0],
    )
    # A third of the name, at least 2.
    bound = max(2, len(asked) // 3)
    return [name for d, name in scored if d <= bound][:3]


def find_station(
    stations: Sequence[PlantStation], lookup: str, where: str = "the plant", *, hint: str | None = None
) -> PlantStation:
    """The station ``NAME`` or ``PROJECT/NAME``, found as ``keshctl -s``
    finds it. UnknownStationError when there is none (with the near names;
    a plant of at most 8 stations is named whole when none is near),
    PlantError when a bare name is in several projects."""
    # keshsim's one rule: a bare name in any project, PROJECT/NAME exactly
    # (so "/NAME" names a station of the empty project, which no plant has).
    if "/" in lookup:
        project, name = lookup.split("/", 1)
        found = [s for s in stations if s.project == project and s.name == name]
    else:
        found = [s for s in stations if s.name == lookup]
    if not found:
        near = nearest_names(stations, lookup)
        if not near and len(stations) <= 8:
            near = [s.key for s in stations]
        text = f"no station '{lookup}' in {where}"
        if near:
            text += f"; did you mean {', '.join(near)}?"
        if hint:
            text += f" ({hint})"
        raise UnknownStationError(text)
    if len(found) > 1:
        raise PlantError(f"station name '{lookup}' is in several projects of {where}; write PROJECT/NAME")
    return found[0]


def lookup(name: str, plant: str | os.PathLike[str] | None = None) -> PlantStation:
    """The station ``NAME`` or ``PROJECT/NAME`` of the plant file keshctl
    would read (see ``plant_path``)."""
    path = plant_path(plant)
    return find_station(load_plant(path), name, where(path), hint="vrlkesh.load_plant() lists them all")
