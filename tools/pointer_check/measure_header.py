#!/usr/bin/env python3
"""Measures what checking one new header costs once the kit is built: the
CPU time of the check and of everything it ran (getrusage of its waited-for
children) and the wall time, RUNS times, each time with an empty students
folder (the build folder's kit and self-check kept). With --against, the
check of another clone (an older version, say) runs in turn with this
one's, each with a build folder of its own, so that both meet the same
load; compare them by the ratio of one such run.

  tools/pointer_check/measure_header.py [--runs N] [--against CLONE] [--keep] [HEADER]

HEADER: a folder holding counted_pointer.hpp (default: the corpus's
leaks_count). Everything it makes is in one new folder under
build/header-bench, removed at the end unless --keep."""
import argparse
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Tuple

ROOT = Path(__file__).resolve().parents[2]
RUN_SECONDS = 600  # each check of the header


def cpu_seconds() -> float:
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def check(clone: Path, build: Path, header: Path) -> Tuple[float, float]:
    """(CPU seconds, wall seconds) of one check of `header` by `clone`'s
    check in `build`, its students' folders made anew."""
    for made in build.glob("students*"):
        shutil.rmtree(made)
    argv = [str(clone / "tools/check_pointer.sh"), "--build-dir", str(build), str(header)]
    before, start = cpu_seconds(), time.monotonic()
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        sys.exit(f"the check of {clone} had not ended after {RUN_SECONDS} s: {' '.join(argv)}")
    if done.returncode not in (0, 1):
        sys.exit(f"the check of {clone} ended with status {done.returncode}:\n{done.stderr}")
    return cpu_seconds() - before, time.monotonic() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("header", nargs="?", type=Path, default=ROOT / "tools/pointer_check/tests/corpus/leaks_count")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--against", type=Path, help="another clone of this project, checked in turn with this one")
    parser.add_argument("--keep", action="store_true", help="keep the build folders")
    args = parser.parse_args()
    clones = {"this": ROOT, **({"against": args.against.resolve()} if args.against else {})}
    base = ROOT / "build/header-bench"
    base.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="run-", dir=base))
    figures: Dict[str, List[Tuple[float, float]]] = {name: [] for name in clones}
    try:
        for name, clone in clones.items():  # the kit and the self-check, not counted
            check(clone, work / name, args.header.resolve())
        for run in range(1, args.runs + 1):
            for name, clone in clones.items():
                figures[name].append(check(clone, work / name, args.header.resolve()))
                cpu, wall = figures[name][-1]
                print(f"run {run}, {name} ({clone}): {cpu:.2f} CPU-s, {wall:.2f} s wall", flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(work)
    medians = {name: (statistics.median(c for c, _ in f), statistics.median(w for _, w in f))
               for name, f in figures.items()}
    for name, (cpu, wall) in medians.items():
        print(f"median, {name}: {cpu:.2f} CPU-s, {wall:.2f} s wall")
    if args.against:
        (cpu, wall), (cpu0, wall0) = medians["this"], medians["against"]
        print(f"this / against: {cpu / cpu0:.2f} of the CPU time, {wall / wall0:.2f} of the wall time")


if __name__ == "__main__":
    main()
