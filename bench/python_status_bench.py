#!/usr/bin/env python3
"""Status calls per second through vrlkesh beside the C benchmark, on one
simulated station, in one run.

    python_status_bench.py BUILD_DIR [CALLS=20000]

Starts keshsim (the package's KeshSim) with one station, then polls its
management status four ways: the minimal C reference client and the C call
of the library (bench/mng_status_bench --ip, the same station), the bare
ctypes function, and Station.status(). Ten rounds each run the C benchmark
and then the Python calls (these two alternating in short blocks), so that
drift of the machine hits all alike. Prints the figures side by side and the package's overhead
per call in microseconds.
"""

from __future__ import annotations

import ctypes
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

import vrlkesh  # noqa: E402
from vrlkesh.keshsim import KeshSim  # noqa: E402

BLOCK = 20
ROUNDS = 10


def run_python(station: vrlkesh.Station, calls: int) -> tuple[list[float], list[float]]:
    fn = station.library.function("VRLGetKESHMngStatus")
    args = station._args()
    out = ctypes.c_uint16()
    ref = ctypes.byref(out)

    def bare() -> int:
        if fn(*args, ref) != 0 or out.value != 4:
            raise RuntimeError("bare ctypes call failed")
        return out.value

    def package() -> int:
        v = station.status()
        if v != 4:
            raise RuntimeError(f"status {v}")
        return v

    bare_us: list[float] = []
    package_us: list[float] = []
    for _ in range(100):  # warm-up
        bare(), package()
    for done in range(0, calls, BLOCK):
        n = min(BLOCK, calls - done)
        for call, sink in ((bare, bare_us), (package, package_us)):
            for _ in range(n):
                t0 = time.perf_counter()
                call()
                sink.append((time.perf_counter() - t0) * 1e6)
    return bare_us, package_us


def figures(us: list[float]) -> tuple[float, float, float, float]:
    s = sorted(us)
    return (len(s) / (sum(s) / 1e6), statistics.fmean(s), s[len(s) // 2], s[int(0.99 * (len(s) - 1))])


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = Path(sys.argv[1]).resolve()
    calls = max(200, int(sys.argv[2])) if len(sys.argv) > 2 else 20000
    c_bench = build / "bench" / "mng_status_bench"
    plant = {"station": [{"name": "FCS0101", "ip": "127.0.9.1"}]}
    c_runs: dict[str, list[tuple[float, float, float, float]]] = {"reference": [], "library": []}
    bare_us: list[float] = []
    pkg_us: list[float] = []
    with KeshSim(plant, args=["--log-level", "warn"], build_dir=str(build)) as sim:
        station = sim.stations["FCS0101"]
        per_round = max(100, calls // ROUNDS)
        for _ in range(ROUNDS):
            done = subprocess.run([str(c_bench), str(per_round), "--ip", str(station.ip)],
                                  capture_output=True, text=True, timeout=600)
            if done.returncode != 0:
                print(done.stdout, done.stderr, file=sys.stderr)
                return 1
            for line in done.stdout.splitlines():
                m = re.match(r"(reference|library)\s+(\d+) calls\s+(\d+) calls/s\s+p50\s+([\d.]+) us"
                             r"\s+p99\s+([\d.]+) us", line)
                if m:
                    rate = float(m.group(3))
                    c_runs[m.group(1)].append((rate, 1e6 / rate, float(m.group(4)), float(m.group(5))))
            b, p = run_python(station, per_round)
            bare_us += b
            pkg_us += p

    def c_figures(runs: list[tuple[float, float, float, float]]) -> tuple[float, float, float, float]:
        mean = statistics.fmean(r[1] for r in runs)  # equal calls per run: the mean of means
        return (1e6 / mean, mean, statistics.median(r[2] for r in runs), max(r[3] for r in runs))

    rows = [
        ("C reference client", c_figures(c_runs["reference"])),
        ("C library call", c_figures(c_runs["library"])),
        ("Python bare ctypes", figures(bare_us)),
        ("Python vrlkesh", figures(pkg_us)),
    ]
    print(f"VRLGetKESHMngStatus against keshsim on {station.ip}, {per_round * ROUNDS} calls each way "
          f"in {ROUNDS} rounds (C: p50 the median of the rounds', p99 the highest)")
    print(f"{'':20} {'calls/s':>9} {'mean us':>9} {'p50 us':>8} {'p99 us':>8}")
    for name, (rate, mean, p50, p99) in rows:
        print(f"{name:20} {rate:9.0f} {mean:9.1f} {p50:8.1f} {p99:8.1f}")
    c_mean, bare_mean, pkg_mean = rows[1][1][1], rows[2][1][1], rows[3][1][1]
    print(f"vrlkesh overhead per call over the C call: {pkg_mean - c_mean:.1f} us "
          f"(ctypes {bare_mean - c_mean:.1f} us, the package's own wrapper {pkg_mean - bare_mean:.1f} us); "
          f"rate ratio vrlkesh/C {rows[3][1][0] / rows[1][1][0]:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
