"""Plant descriptions: the stations keshsim runs, read from its TOML file.

The same file and the same lookup as ``keshctl -s NAME``: a name alone, or
``PROJECT/NAME`` when the name is in several projects. The file is
``plant=``, else the environment variable ``KESHCTL_PLANT``, else
``KESHSIM_PLANT``, else keshsim's built-in plant (which keshsim prints with
``--print-plant``).
"""

from __future__ import annotations

import ipaddress
import os
import re
import shutil
import subprocess
import tomllib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Mapping

MAX_STATIONS = 4096
_FIELD = re.compile(r"\{([^{}]*)\}")


class PlantError(ValueError):
    """The plant file cannot be read, is not a plant, or lacks the station."""


@dataclass(frozen=True)
class PlantStation:
    """One station of a plant: how the library addresses it, and the table
    the plant file describes it with (``table`` holds every key given)."""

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


def _int(t: Mapping[str, Any], key: str, default: int, lo: int, hi: int, where: str) -> int:
    v = t.get(key, default)
    if isinstance(v, bool) or not isinstance(v, int):
        raise PlantError(f"{where}: '{key}' must be an integer")
    if not lo <= v <= hi:
        raise PlantError(f"{where}: '{key}' must be {lo}..{hi}")
    return v


def _text(t: Mapping[str, Any], key: str, default: str | None, max_len: int, where: str) -> str:
    v = t.get(key, default)
    if v is None:
        raise PlantError(f"{where}: '{key}' is missing")
    if not isinstance(v, str):
        raise PlantError(f"{where}: '{key}' must be a string")
    if default is None and not v:
        raise PlantError(f"{where}: '{key}' is empty")
    if len(v.encode()) > max_len:
        raise PlantError(f"{where}: '{key}' is longer than {max_len} bytes")
    return v


def _loopback(ip: str, key: str, where: str) -> ipaddress.IPv4Address:
    try:
        a = ipaddress.IPv4Address(ip)
    except ValueError:
        a = None
    if a is None or not a.is_loopback:
        raise PlantError(f"{where}: '{key}' must be a loopback address (127.x.y.z), not '{ip}'")
    return a


def _expand(pattern: str, values: Mapping[str, int], where: str) -> str:
    def one(m: re.Match[str]) -> str:
        name, _, width = m.group(1).partition(":")
        if name not in values:
            raise PlantError(f"{where}: 'name': unknown field '{{{m.group(1)}}}' (domain, number, index)")
        if width and not (width.isdigit() and len(width) <= 2 and 1 <= int(width) <= 9):
            raise PlantError(f"{where}: 'name': the width in '{{{m.group(1)}}}' must be 1..9")
        return str(values[name]).zfill(int(width) if width else 0)

    out = _FIELD.sub(one, pattern)
    if "{" in out or "}" in out:
        raise PlantError(f"{where}: 'name' has an unmatched brace")
    return out


def parse_plant(text: str) -> list[PlantStation]:
    """The stations of a plant description in keshsim's order: the listed
    ``[[station]]`` tables, then the generated ``[[station_range]]`` ones."""
    try:
        root = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise PlantError(str(e)) from None
    stations: list[PlantStation] = []
    listed = root.get("station", [])
    if not isinstance(listed, list) or not all(isinstance(t, dict) for t in listed):
        raise PlantError("'station' must be an array of tables ([[station]])")
    for i, t in enumerate(listed):
        where = f"station {i + 1}"
        ip = _text(t, "ip", None, 15, where)
        _loopback(ip, "ip", where)
        stations.append(
            PlantStation(
                project=_text(t, "project", "PJT", 255, where),
                name=_text(t, "name", None, 15, where),
                ip=ip,
                domain=_int(t, "domain", 1, 1, 64, where),
                number=_int(t, "number", 1, 1, 64, where),
                table=t,
            )
        )
    ranges = root.get("station_range", [])
    if not isinstance(ranges, list) or not all(isinstance(t, dict) for t in ranges):
        raise PlantError("'station_range' must be an array of tables ([[station_range]])")
    for i, t in enumerate(ranges):
        where = f"station_range {i + 1}"
        if "count" not in t:
            raise PlantError(f"{where}: 'count' is missing")
        count = _int(t, "count", 0, 1, MAX_STATIONS, where)
        pattern = _text(t, "name", None, 255, where)
        first = int(_loopback(_text(t, "first_ip", None, 15, where), "first_ip", where))
        domain0 = _int(t, "domain", 1, 1, 64, where)
        number0 = _int(t, "number", 1, 1, 64, where)
        project = _text(t, "project", "PJT", 255, where)
        for k in range(count):
            which = f"{where}, station {k + 1}"
            if (first + k) >> 24 != 127:
                raise PlantError(f"{which}: the addresses run past 127.255.255.255")
            n = number0 - 1 + k
            domain, number = domain0 + n // 64, n % 64 + 1
            if domain > 64:
                raise PlantError(f"{which}: the numbering runs past domain 64 station 64")
            name = _expand(pattern, {"domain": domain, "number": number, "index": k + 1}, where)
            if not name or len(name.encode()) > 15:
                raise PlantError(f"{which}: the name '{name}' is empty or longer than 15 bytes")
            stations.append(
                PlantStation(project, name, str(ipaddress.IPv4Address(first + k)), domain, number, t)
            )
    if len(stations) > MAX_STATIONS:
        raise PlantError(f"the plant would hold more than {MAX_STATIONS} stations")
    ips: set[str] = set()
    numbers: set[tuple[int, int]] = set()
    for s in stations:
        if s.ip in ips:
            raise PlantError(f"{s.project}/{s.name}: address {s.ip} is used by another station")
        if (s.domain, s.number) in numbers:
            raise PlantError(
                f"{s.project}/{s.name}: domain {s.domain} station {s.number} is used by another station"
            )
        ips.add(s.ip)
        numbers.add((s.domain, s.number))
    return stations


def plant_path(plant: str | os.PathLike[str] | None = None) -> Path | None:
    """The plant file keshctl would read: ``plant``, else ``KESHCTL_PLANT``,
    else ``KESHSIM_PLANT``, else None (keshsim's built-in plant)."""
    if plant is not None and os.fspath(plant):
        return Path(plant)
    for env in ("KESHCTL_PLANT", "KESHSIM_PLANT"):
        if os.environ.get(env):
            return Path(os.environ[env])
    return None


def default_plant_text(keshsim: str | os.PathLike[str] | None = None) -> str:
    """keshsim's built-in plant as a plant file, as ``keshsim --print-plant``
    prints it (``keshsim``, else env ``KESHSIM``, else keshsim on PATH)."""
    program = os.fspath(keshsim) if keshsim else os.environ.get("KESHSIM") or shutil.which("keshsim")
    if not program:
        raise PlantError("no plant file given and no keshsim to ask for the built-in plant")
    done = subprocess.run(
        [program, "--print-plant"], capture_output=True, text=True, timeout=30, check=False
    )
    if done.returncode != 0:
        raise PlantError(f"{program} --print-plant failed: {done.stderr.strip()}")
    return done.stdout


def load_plant(plant: str | os.PathLike[str] | None = None) -> list[PlantStation]:
    """The stations of the plant file (see ``plant_path``)."""
    path = plant_path(plant)
    if path is None:
        return parse_plant(default_plant_text())
    try:
        text = path.read_text(encoding="utf-8")
    except OSError as e:
        raise PlantError(f"plant {path}: cannot be read: {e.strerror}") from None
    try:
        return parse_plant(text)
    except PlantError as e:
        raise PlantError(f"plant {path}: {e}") from None


def find_station(stations: list[PlantStation], lookup: str, where: str = "the plant") -> PlantStation:
    """The station ``NAME`` or ``PROJECT/NAME``; PlantError when there is
    none, or when a bare name is in several projects."""
    project, name = lookup.split("/", 1) if "/" in lookup else ("", lookup)
    found = [s for s in stations if s.name == name and (not project or s.project == project)]
    if not found:
        known = ", ".join(f"{s.project}/{s.name}" for s in stations)
        raise PlantError(f"no station '{lookup}' in {where}" + (f" (it has {known})" if known else ""))
    if len(found) > 1:
        raise PlantError(f"station name '{lookup}' is in several projects of {where}; write PROJECT/NAME")
    return found[0]
