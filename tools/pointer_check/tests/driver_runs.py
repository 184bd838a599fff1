"""Runs of the operation-script driver for the check's own tests and
measurements: each under a time limit, said when it stalls, and its peak
resident memory as the kernel reports it (wait4's ru_maxrss).

ru_maxrss counts a process's whole life, the process it was before its exec
included; a program that a large process starts (this one, the check)
reports at least that process's peak. So a measured program is started by a
small one, a shell, and waited for here as an orphan given to this process
(Linux's child subreaper):

    become_subreaper()
    kib, out, status = peak_rss_kib(driver, script_text, time_limit=60)
"""
import ctypes
import json
import os
import resource
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Tuple

PR_SET_CHILD_SUBREAPER = 36


class Stalled(Exception):
    """A program that did not end within its time limit (it was stopped)."""


@dataclass(frozen=True)
class Drivers:
    """The programs that tools/pointer_check/tests/driver's build made, from its drivers.json."""
    driver: str  # built against this project's header
    demo_failing: str  # the demonstration with the failing allocations
    demo_failing_malloc: str  # the same with headers/malloc_and_placement_new
    reference_run: str
    headers: Dict[str, str]  # each other header's driver, by the header's folder name

    @staticmethod
    def read(path: Path) -> "Drivers":
        return Drivers(**json.loads(path.read_text()))


def run(argv: List[str], stdin: bytes, time_limit: float) -> Tuple[bytes, bytes, int]:
    """argv's standard output, standard error and exit status (negative: the
    signal that killed it)."""
    try:
        done = subprocess.run(argv, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=time_limit)
    except subprocess.TimeoutExpired as e:
        raise Stalled(f"{argv[0]} stalled: stopped after {time_limit} s") from e
    return done.stdout, done.stderr, done.returncode


def become_subreaper() -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER) failed")


def peak_rss_kib(program: str, stdin: str, time_limit: float) -> Tuple[int, bytes, int]:
    """program's peak resident memory in KiB, its standard output and its
    wait status, run on stdin; needs become_subreaper() first."""
    with tempfile.TemporaryDirectory() as folder:
        script, out = Path(folder, "script"), Path(folder, "out")
        script.write_text(stdin)
        try:
            shell = subprocess.run(["/bin/sh", "-c", '"$0" < "$1" > "$2" & echo $!', program, str(script), str(out)],
                                   stdout=subprocess.PIPE, timeout=time_limit)
        except subprocess.TimeoutExpired as e:
            raise Stalled(f"the shell that starts {program} stalled: stopped after {time_limit} s") from e
        status, usage = wait_for(int(shell.stdout), program, time_limit)
        return usage.ru_maxrss, out.read_bytes(), status


def wait_for(pid: int, what: str, time_limit: float) -> Tuple[int, resource.struct_rusage]:
    """A child's (or an orphan's) wait status and resource usage, once it
    has ended; killed and said to have stalled after time_limit."""
    deadline = time.monotonic() + time_limit
    while True:
        got, status, usage = os.wait4(pid, os.WNOHANG)
        if got == pid:
            return status, usage
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.wait4(pid, 0)
            raise Stalled(f"{what} stalled: stopped after {time_limit} s")
        time.sleep(0.005)
