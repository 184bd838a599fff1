#!/usr/bin/env python3
"""Measures the class mode of the pointer check: makes a class of N students
from the headers of tools/pointer_check/tests/corpus (copies under new names),
checks it twice with tools/check_pointer.sh --class in a build folder of its
own (first from nothing, kit included, then again, reusing the builds), and
prints each wall time, the core count and the table.

  tools/pointer_check/measure_class.py [--students N] [-j N] [--no-sandbox] [--cpu-hog N] [--hanging] [--keep]

Everything it makes is in one new folder under build/class-bench, removed at
the end unless --keep. The header that hangs is left out of the class,
unless --hanging puts it in as the last student (in place of one of the
others): a class that costs about one time limit more."""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import List, Tuple

ROOT = Path(__file__).resolve().parents[2]
CORPUS = ROOT / "tools/pointer_check/tests/corpus"
# Left out: a header that hangs (unless --hanging), and those whose verdict
# on some behaviour may differ from run to run (the corpus marks them
# flaky), so that the two runs of the class can be compared table for table.
HANGING = "hangs_on_release"
LEFT_OUT = {HANGING} | {name for name, case in json.loads(
    (ROOT / "tools/pointer_check/tests/corpus.json").read_text(encoding="utf-8"))["cases"].items()
    if "flaky" in case}
RUN_SECONDS = 600  # each of the two checks of the class


def make_class(folder: Path, size: int, hanging: bool = False) -> None:
    headers = sorted(p for p in CORPUS.iterdir() if (p / "counted_pointer.hpp").is_file() and p.name not in LEFT_OUT)
    for i in range(size):
        source = CORPUS / HANGING if hanging and i == size - 1 else headers[i % len(headers)]
        student = folder / f"student {i + 1:02d} ({source.name})"
        student.mkdir()
        shutil.copy(source / "counted_pointer.hpp", student / "counted_pointer.hpp")


class Stalled(Exception):
    """A check that had not ended after RUN_SECONDS."""


def timed_run(argv: List[str]) -> Tuple[float, "subprocess.CompletedProcess[str]"]:
    """Runs the check; one still running after RUN_SECONDS is sent SIGTERM,
    on which it stops every run it started, then SIGKILL."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
        raise Stalled(f"the check stalled: stopped after {RUN_SECONDS} s: {' '.join(argv)}") from None
    return time.monotonic() - start, subprocess.CompletedProcess(argv, proc.returncode, out, err)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--students", type=int, default=40)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    p.add_argument("-j", "--jobs", type=int, default=cores)
    p.add_argument("--keep", action="store_true", help="keep the class and the build folder")
    p.add_argument("--hanging", action="store_true", help=f"make the last student {HANGING}, which hangs")
    p.add_argument("--no-sandbox", action="store_true", help="check with --no-sandbox, to see what the sandbox costs")
    p.add_argument("--cpu-hog", type=int, default=0, metavar="N",
                   help="keep N other processes busy on the CPU meanwhile (each stopped after 20 minutes)")
    args = p.parse_args()
    hogs = [subprocess.Popen(["timeout", "1200", "sh", "-c", "while :; do :; done"], start_new_session=True)
            for _ in range(args.cpu_hog)]
    base = ROOT / "build/class-bench"
    base.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="run-", dir=base))
    work.chmod(0o755)  # the sandbox's user reads the builds
    try:
        (work / "class").mkdir()
        make_class(work / "class", args.students, args.hanging)
        argv = [str(ROOT / "tools/check_pointer.sh"), "-j", str(args.jobs), "--build-dir", str(work / "check"),
                *(["--no-sandbox"] if args.no_sandbox else []), "--class", str(work / "class")]
        try:
            cold, first = timed_run(argv)
            warm, second = timed_run(argv)
        except Stalled as e:
            print(f"measure_class: {e}", file=sys.stderr)
            return 1
        print(f"cores: {cores}, -j {args.jobs}, class of {args.students}"  # the cores it may run on
              + (f", beside {args.cpu_hog} processes busy on the CPU" if hogs else "")
              + (f", its last student {HANGING}" if args.hanging else ""))
        print(f"command: {' '.join(argv)}")
        print(f"first run, from an empty build folder (kit and self-check included): {cold:.1f} s wall, "
              f"exit status {first.returncode}")
        print(f"second run, reusing the builds: {warm:.1f} s wall, exit status {second.returncode}")
        print(f"same table both times: {'yes' if first.stdout == second.stdout else 'NO'}")
        for done in (first, second):
            if done.returncode not in (0, 1):  # what the check said of itself
                print(done.stderr[-2000:], end="")
        print()
        print(first.stdout, end="")
        return 0 if first.stdout == second.stdout and first.returncode == 1 else 1
    finally:
        for hog in hogs:
            os.killpg(hog.pid, signal.SIGKILL)
            hog.wait()
        if args.keep:
            print(f"kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
