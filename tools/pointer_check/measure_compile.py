#!/usr/bin/env python3
"""Measures what compiling this project's own header takes, the figures
that sandbox.COMPILE_LIMITS rests on: the kit's recorded compile commands of
each of a header's programs (building.PROGRAMS), run here as they are, with
each compiler found (the kit's, g++, clang++) and each C++ standard the
check offers; the CPU time (user + system) and the peak resident memory of
the compiler's processes, the largest of a few runs.

  tools/pointer_check/measure_compile.py KIT_FOLDER [--runs N]

KIT_FOLDER: a check's build folder's kit (BUILD_DIR/kit), built by a check.
The objects go to a temporary folder, removed at the end."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import List, Optional, Tuple

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from pointer_check.building import PROGRAMS, STANDARDS  # noqa: E402

COMPILE_SECONDS = 300  # the longest one compile may take here


def compile_command(kit: Path, target: str, compiler: str, standard: int, out: Path) -> Tuple[List[str], Path]:
    """The kit's recorded compile of `target`, with `compiler` and the
    standard asked for, its object into `out`, no dependency file."""
    recorded = json.loads((kit / "commands" / f"{target}.compile.json").read_text())
    argv: List[str] = [compiler]
    skip = 0
    for a in recorded["arguments"][1:]:
        if skip:
            skip -= 1
        elif a in ("-MD", "-MMD"):
            pass
        elif a in ("-MT", "-MF", "-MQ", "-o"):
            skip = 1
        elif a.startswith("-std="):
            argv.append(f"-std=c++{standard}")
        else:
            argv.append(a)
    return argv + ["-o", str(out)], Path(recorded["directory"])


def measured(argv: List[str], folder: Path) -> Optional[Tuple[float, int]]:
    """(CPU seconds, peak resident KiB) of one compile and its processes;
    None when the compiler refuses it (a standard it does not know)."""
    proc = subprocess.Popen(argv, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + COMPILE_SECONDS
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
            raise SystemExit(f"measure_compile: {' '.join(argv)} stalled: stopped after {COMPILE_SECONDS} s")
        time.sleep(0.02)
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace") if proc.stderr else ""
    if proc.returncode != 0:
        print(f"measure_compile: {argv[0]} refused {' '.join(a for a in argv if a.startswith('-std='))}: "
              f"{err.splitlines()[0] if err else proc.returncode}")
        return None
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("kit", type=Path)
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()
    kit = args.kit.resolve()
    values = dict(line.partition("=")[::2] for line in (kit / "kit.txt").read_text().splitlines())
    compilers = list(dict.fromkeys(c for c in (values.get("cxx", ""), shutil.which("g++") or "",
                                               shutil.which("clang++") or "") if c))
    print(f"cores: {os.cpu_count()}, runs of each: {args.runs}")
    print("| compiler | standard | program | CPU (s) | peak memory (MiB) |\n|---|---|---|---|---|")
    most_cpu, most_kib = 0.0, 0
    with tempfile.TemporaryDirectory(prefix="measure-compile-") as scratch:
        for compiler in compilers:
            for standard in STANDARDS:
                for program, target in PROGRAMS.items():
                    argv, folder = compile_command(kit, target, compiler, standard, Path(scratch) / "out.o")
                    runs = [r for r in (measured(argv, folder) for _ in range(args.runs)) if r is not None]
                    if not runs:
                        continue
                    cpu, kib = max(r[0] for r in runs), max(r[1] for r in runs)
                    most_cpu, most_kib = max(most_cpu, cpu), max(most_kib, kib)
                    print(f"| {compiler} | C++{standard} | {program} | {cpu:.2f} | {kib / 1024:.0f} |")
    print(f"most: {most_cpu:.2f} CPU-s, {most_kib / 1024:.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
