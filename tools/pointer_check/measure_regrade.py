#!/usr/bin/env python3
"""Measures a regrade: makes a class of N students from the corpus (as
measure_class.py does), checks it whole with --csv, --junit and --report,
then gives one student a new header and regrades that student alone with
--only, then checks the same new header on its own, in the same build
folder; prints each wall time.

  tools/pointer_check/measure_regrade.py [--students N] [-j N] [--keep]

Everything it makes is in one new folder under build/regrade-bench, removed
at the end unless --keep."""
import argparse
import os
import shutil
import sys
import tempfile
from pathlib import Path
from typing import List

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from pointer_check.measure_class import CORPUS, Stalled, make_class, timed_run  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "tools/check_pointer.sh"
NEW_HEADER = CORPUS / "atomic_control_record/counted_pointer.hpp"


def main(argv: List[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--students", type=int, default=40)
    p.add_argument("-j", "--jobs", type=int, default=len(os.sched_getaffinity(0)))
    p.add_argument("--keep", action="store_true")
    args = p.parse_args(argv)
    base = ROOT / "build/regrade-bench"
    base.mkdir(parents=True, exist_ok=True)
    run = Path(tempfile.mkdtemp(prefix="run-", dir=base))
    try:
        folder = run / "class"
        folder.mkdir()
        make_class(folder, args.students)
        build = run / "check"
        files = ["--csv", str(run / "grades.csv"), "--junit", str(run / "class.xml"), "--report",
                 str(run / "class.html")]
        common = [str(CHECK), "-j", str(args.jobs), "--build-dir", str(build)]
        whole, done = timed_run(common + files + ["--class", str(folder)])
        print(f"cores: {len(os.sched_getaffinity(0))}, -j {args.jobs}, class of {args.students}")
        print(f"the whole class, from an empty build folder: {whole:.1f} s wall, exit status {done.returncode}")
        if done.returncode not in (0, 1):
            print(done.stderr[-3000:])
            return 1
        student = sorted(folder.iterdir())[0]
        shutil.copy(NEW_HEADER, student / "counted_pointer.hpp")
        alone, done = timed_run(common + files + ["--class", str(folder), "--only", student.name])
        print(f"--only {student.name!r} (a new header): {alone:.1f} s wall, exit status {done.returncode}")
        if done.returncode not in (0, 1):
            print(done.stderr[-3000:])
            return 1
        print(done.stdout, end="")
        again = run / "alone"
        again.mkdir()
        shutil.copy(NEW_HEADER, again / "counted_pointer.hpp")
        (again / "counted_pointer.hpp").write_text((again / "counted_pointer.hpp").read_text() + "\n// again\n")
        one, done = timed_run(common + [str(again)])
        print(f"one check of a header just as new, on its own: {one:.1f} s wall, exit status {done.returncode}")
    except Stalled as e:
        print(e)
        return 1
    finally:
        if args.keep:
            print(f"kept: {run}")
        else:
            shutil.rmtree(run, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
