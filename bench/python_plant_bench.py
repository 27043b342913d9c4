#!/usr/bin/env python3
"""A whole-plant status poll through vrlkesh.Plant beside the C plant-poll
benchmark, on 4,096 simulated stations, in one run.

    python_plant_bench.py BUILD_DIR [STATIONS=4096] [THREADS=64] [ROUNDS=10]

Runs bench/plant_poll_bench (the library called from a pool of C threads;
it starts a keshsim of its own), then starts keshsim with the same plant
through the package's KeshSim and polls the management status of every
station with Plant.status() from as many threads, as many rounds, then once
more the C benchmark. Prints the best and median poll of each side by side,
the polls per second and the rate of vrlkesh as a share of C's (the goal is
at least 0.8).
"""

from __future__ import annotations

import re
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

import vrlkesh  # noqa: E402
from vrlkesh.keshsim import KeshSim  # noqa: E402

_C_LINE = re.compile(r"status poll of all (\d+) stations, (\d+) threads, (\d+) rounds: best ([\d.]+) ms, "
                     r"median ([\d.]+) ms, worst ([\d.]+) ms, (\d+) failures")


def run_c(build: Path, stations: int, threads: int, rounds: int) -> tuple[float, float]:
    done = subprocess.run(
        [str(build / "bench" / "plant_poll_bench"), "--stations", str(stations), "--threads", str(threads),
         "--rounds", str(rounds), "--keshsim", str(build / "sim" / "keshsim")],
        capture_output=True, text=True, timeout=1200,
    )
    m = _C_LINE.search(done.stdout)
    if done.returncode != 0 or m is None or int(m.group(7)) != 0:
        raise SystemExit(f"plant_poll_bench failed:\n{done.stdout}\n{done.stderr}")
    return float(m.group(4)), float(m.group(5))


def run_python(build: Path, stations: int, threads: int, rounds: int) -> tuple[float, float]:
    plant = (f'[[station_range]]\ncount = {stations}\nname = "FCS{{domain:02}}{{number:02}}"\n'
             'first_ip = "127.82.0.1"\n')
    with KeshSim(plant, args=["--log-level", "warn"], build_dir=str(build), ready_timeout=120) as sim:
        with vrlkesh.Plant.from_simulator(sim, workers=threads) as plant_calls:
            plant_calls.status().check()  # warm-up: the pool's threads, the first connections
            polls = []
            for _ in range(rounds):
                reading = plant_calls.status().check()
                if any(v != 4 for v in reading.results.values()):
                    raise SystemExit("a station answered another status than 4")
                polls.append(reading.seconds * 1000)
    return min(polls), statistics.median(polls)


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = Path(sys.argv[1]).resolve()
    stations, threads, rounds = (int(a) for a in (sys.argv[2:] + ["4096", "64", "10"][len(sys.argv) - 2:])[:3])
    c1 = run_c(build, stations, threads, rounds)
    py = run_python(build, stations, threads, rounds)
    c2 = run_c(build, stations, threads, rounds)
    c = (min(c1[0], c2[0]), statistics.mean([c1[1], c2[1]]))
    print(f"status of all {stations} stations polled from {threads} threads, {rounds} rounds each "
          "(C: two runs, best of both, mean of the medians)")
    print(f"{'':22} {'best ms':>9} {'median ms':>10} {'stations/s':>11}")
    for name, (best, median) in (("C plant_poll_bench", c), ("vrlkesh Plant.status", py)):
        print(f"{name:22} {best:9.1f} {median:10.1f} {stations / median * 1000:11.0f}")
    print(f"vrlkesh rate as a share of C's (medians): {c[1] / py[1]:.2f} (goal: at least 0.80)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
