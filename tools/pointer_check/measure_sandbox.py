#!/usr/bin/env python3
"""Measures what the sandbox costs each run: N runs of /bin/true, one after
another, each in a box of its own through the check's runner, and prints
the median and the 90th percentile of the wall time of one run and the CPU
time it cost (the check's process and everything it started, together).

  tools/pointer_check/measure_sandbox.py [--runs N] [--launcher PATH] [--fresh] [--no-sandbox]
                                         [--at-once N] [--host-path]

--launcher: the kit's sandbox launcher (build/check/kit's kit.txt names it);
without it the runs use whatever the sandbox does without one. --fresh:
each run in a fresh folder of its own, made and removed by the runner (and,
run by root, as a user of its own from the pool). --at-once N: N runs at a
time, and the boxes started a second in all (boxes started at once wait
for each other's mounts). --host-path: a folder of the host's bound
read-only in each box too, which gives the box bwrap's own root in place
of the one made beside the launcher. Everything it makes is in one
temporary folder, removed at the end."""
import argparse
import os
import resource
import statistics
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import List, Optional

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
    p.add_argument("--at-once", type=int, default=1, metavar="N")
    p.add_argument("--host-path", action="store_true")
    args = p.parse_args()
    if args.launcher:
        sandbox.use_launcher(args.launcher)
    runner = runs.Runner(args.at_once, 20, sandboxed=not args.no_sandbox)
    walls: List[float] = []
    cpus: List[float] = []
    with tempfile.TemporaryDirectory(prefix="measure-sandbox-") as scratch:
        os.chmod(scratch, 0o755)
        host = Path(scratch) / "host"
        host.mkdir(mode=0o755)

        def one(i: int) -> Optional[str]:
            folder = Path(scratch) / ("runs" if args.fresh else f"run {i}")
            box = sandbox.Box(writable=sandbox.writable_folder(folder), fresh=args.fresh,
                              read_only=(host,) if args.host_path else ())
            before, start = cpu(), time.monotonic()
            done = runner.run(["/bin/true"], box=box)
            wall, after = time.monotonic() - start, cpu()
            walls.append(wall)
            cpus.append(after - before)  # of the whole process: with --at-once, of the runs at once
            return None if done.status == 0 else f"run {i}: {done.ended}: {done.text('err')[-300:]}"

        start = time.monotonic()
        with ThreadPoolExecutor(args.at_once) as pool:
            failed = [f for f in pool.map(one, range(args.runs)) if f]
        seconds = time.monotonic() - start
        if failed:
            print(failed[0], file=sys.stderr)
            return 1
    q = statistics.quantiles
    where = ("--no-sandbox" if args.no_sandbox else sandbox.containment().name.lower()) + \
        (", the launcher" if args.launcher else "") + (", fresh folders" if args.fresh else "") + \
        (", a host's folder bound" if args.host_path else "")
    if args.at_once > 1:
        print(f"{args.runs} runs of /bin/true, {args.at_once} at once ({where}, {os.cpu_count()} cores): "
              f"{args.runs / seconds:.0f} boxes a second in all; wall median of a run "
              f"{statistics.median(walls) * 1000:.1f} ms")
        return 0
    print(f"{args.runs} runs of /bin/true ({where}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}): "
          f"wall median {statistics.median(walls) * 1000:.1f} ms"
          f" (90 % {q(walls, n=10)[-1] * 1000:.1f} ms), CPU median {statistics.median(cpus) * 1000:.1f} ms"
          f" (90 % {q(cpus, n=10)[-1] * 1000:.1f} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
