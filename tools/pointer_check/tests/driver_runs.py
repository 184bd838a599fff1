"""Runs of the operation-script driver for the check's own tests and
measurements: each under a time limit, said when it stalls, and its peak
resident memory as the kernel reports it (wait4's ru_maxrss).

ru_maxrss counts a process's whole life, the process it was before its exec
included; a program that a large process starts (this one, the check)
reports at least that process's peak. So a measured program is started by a
small one, a shell, and waited for here as an orphan given to this process
(Linux's child subreaper), the shell never having waited for it:

    become_subreaper()
    kib, out, status = peak_rss_kib(driver, script_text, time_limit=60)
"""
import ctypes
import errno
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
    wait status, run on stdin; needs become_subreaper() first. The shell's
    child opens a FIFO for its input, which blocks it until this process
    opens the other end, once the shell has ended: so the shell never reaps
    it, and it is this process's to wait for."""
    deadline = time.monotonic() + time_limit
    with tempfile.TemporaryDirectory() as folder:
        fifo, out, started = Path(folder, "script"), Path(folder, "out"), Path(folder, "pid")
        os.mkfifo(fifo)
        try:
            # No pipe to this process: the shell's child holds copies of the
            # shell's descriptors while it waits for the FIFO.
            subprocess.run(["/bin/sh", "-c", '"$0" > "$2" < "$1" & echo $! > "$3"', program, str(fifo), str(out),
                            str(started)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=time_limit)
        except subprocess.TimeoutExpired as e:
            raise Stalled(f"the shell that starts {program} stalled: stopped after {time_limit} s") from e
        pid = int(started.read_text())
        while True:
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as e:
                if e.errno != errno.ENXIO:  # ENXIO: the shell's child has not opened it yet
                    raise
                ended = os.waitpid(pid, os.WNOHANG)[0] == pid
                if ended or time.monotonic() > deadline:
                    if not ended:
                        os.kill(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)
                    raise Stalled(f"{program} never opened its input") from e
                time.sleep(0.005)
        os.set_blocking(writer, True)
        with os.fdopen(writer, "w") as f:
            f.write(stdin)
        status, usage = wait_for(pid, program, max(0.0, deadline - time.monotonic()))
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
