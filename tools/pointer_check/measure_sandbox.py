#!/usr/bin/env python3
"""Measures what the sandbox costs each run: N runs of /bin/true, one after
another, each in a box of its own through the check's runner, and prints
the median and the 90th percentile of the wall time of one run and the CPU
time it cost (the check's process and everything it started, together).

  tools/pointer_check/measure_sandbox.py [--runs N] [--launcher PATH] [--fresh] [--no-sandbox]

--launcher: the kit's sandbox launcher (build/check/kit's kit.txt names it);
without it the runs use whatever the sandbox does without one. --fresh:
each run in a fresh folder of its own, made and removed by the runner (and,
run by root, as a user of its own from the pool). Everything
it makes is in one temporary folder, removed at the end."""
import argparse
import os
import resource
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import List

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from pointer_check import runs, sandbox  # noqa: E402


def cpu() -> float:
    """CPU seconds of this process and of its children that ended."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--runs", type=int, default=200)
    p.add_argument("--launcher", type=Path)
    p.add_argument("--fresh", action="store_true")
    p.add_argument("--no-sandbox", action="store_true")
    args = p.parse_args()
    if args.launcher:
        sandbox.use_launcher(args.launcher)
    runner = runs.Runner(1, 20, sandboxed=not args.no_sandbox)
    walls: List[float] = []
    cpus: List[float] = []
    with tempfile.TemporaryDirectory(prefix="measure-sandbox-") as scratch:
        os.chmod(scratch, 0o755)
        for i in range(args.runs):
            folder = Path(scratch) / ("runs" if args.fresh else f"run {i}")
            box = sandbox.Box(writable=sandbox.writable_folder(folder), fresh=args.fresh)
            before, start = cpu(), time.monotonic()
            done = runner.run(["/bin/true"], box=box)
            wall, after = time.monotonic() - start, cpu()
            if done.status != 0:
                print(f"run {i}: {done.ended}: {done.text('err')[-300:]}", file=sys.stderr)
                return 1
            walls.append(wall)
            cpus.append(after - before)
    q = statistics.quantiles
    where = ("--no-sandbox" if args.no_sandbox else sandbox.containment().name.lower()) + \
        (", the launcher" if args.launcher else "") + (", fresh folders" if args.fresh else "")
    print(f"{args.runs} runs of /bin/true ({where}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}): "
          f"wall median {statistics.median(walls) * 1000:.1f} ms"
          f" (90 % {q(walls, n=10)[-1] * 1000:.1f} ms), CPU median {statistics.median(cpus) * 1000:.1f} ms"
          f" (90 % {q(cpus, n=10)[-1] * 1000:.1f} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
