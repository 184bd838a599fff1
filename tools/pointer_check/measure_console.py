#!/usr/bin/env python3
"""Measures the console observer (console.py) on a demonstration: one full
set of its console runs (through pipes and at a terminal: a key at each
pause, two keys and a line end, end of input at each pause; and the count
of writes with no input), once alone and then for a class of students side
by side, and prints the wall time and the CPU time of the observer itself
and of the programs it ran.

  tools/pointer_check/measure_console.py DEMO [--no-sandbox] [--students N] [--at-once M]

Each session runs in a thread of this process, at most M at once (default:
every student's set at once). In the sandbox (the default), the sandbox's
folders are made under a temporary folder, removed at the end."""
import argparse
import os
import resource
import shutil
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Callable, List, Optional, Tuple

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from pointer_check import console, endings, sandbox  # noqa: E402
from pointer_check.console import END_INPUT, Medium, Step  # noqa: E402

PAUSES = 5
TIME_LIMIT = 30.0
NL = Step(b"\n")


def plans() -> List[List[Step]]:
    return [[NL] * PAUSES, [Step(b"ab\n"), NL, NL]] + [[NL] * (k - 1) + [END_INPUT] for k in range(1, PAUSES + 1)]


def one_set(argv: List[str], sandboxed: bool) -> Tuple[int, int]:
    """Runs the set; (runs, runs that exited with status 0)."""
    done: List[endings.Ending] = []
    for medium in Medium:
        for steps in plans():
            done.append(console.drive(argv, medium, steps, time_limit=TIME_LIMIT, sandboxed=sandboxed).ending)
    done.append(console.count_writes(argv, time_limit=TIME_LIMIT, sandboxed=sandboxed).ending)
    return len(done), sum(e == endings.Exited(0) for e in done)


def cpu() -> Tuple[float, float]:
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime, children.ru_utime + children.ru_stime


def measure(what: str, work: Callable[[], List[Tuple[int, int]]]) -> None:
    wall, (own, children) = time.monotonic(), cpu()
    results = work()
    wall, (own_after, children_after) = time.monotonic() - wall, cpu()
    runs, good = sum(r for r, _ in results), sum(g for _, g in results)
    print(f"{what}: {runs} runs in {wall:.2f} s wall; CPU: observer {own_after - own:.2f} s, "
          f"programs {children_after - children:.2f} s; exited with status 0: {good} of {runs}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("demo", type=Path)
    parser.add_argument("--no-sandbox", action="store_true")
    parser.add_argument("--students", type=int, default=40)
    parser.add_argument("--at-once", type=int, default=None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="measure-console-") as scratch:
        demo = args.demo.resolve()
        boxes: List[Optional[sandbox.Box]] = [None] * args.students
        if not args.no_sandbox:
            folder = Path(scratch) / "demo"
            folder.mkdir()
            os.chmod(scratch, 0o755)
            shutil.copy(demo, folder)
            demo = folder / demo.name
            problem = sandbox.unavailable([folder])
            if problem:
                print(problem, file=sys.stderr)
                return 2
            boxes = [sandbox.Box(writable=sandbox.writable_folder(Path(scratch) / f"student {i}"), read_only=(folder,))
                     for i in range(args.students)]
        commands = [sandbox.wrap([str(demo)], box) if box else [str(demo)] for box in boxes]
        sandboxed = not args.no_sandbox
        print(f"cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f}, "
              f"{'in the sandbox' if sandboxed else 'no sandbox'}")
        measure("one set, alone", lambda: [one_set(commands[0], sandboxed)])
        at_once = args.at_once or args.students
        with ThreadPoolExecutor(max_workers=at_once) as pool:
            measure(f"{args.students} sets, {at_once} at once",
                    lambda: list(pool.map(lambda argv: one_set(argv, sandboxed), commands)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
