"""Running programs: a bounded number at a time, each with a time limit,
and how each one ended, in words."""
import os
import re
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence


@dataclass
class Completed:
    argv: List[str]
    status: Optional[int]  # the exit status; None when killed by a signal or stopped
    signal: Optional[int]
    timed_out: bool
    out: bytes
    err: bytes
    seconds: float

    @property
    def ended(self) -> str:
        """How the program ended, in words."""
        if self.timed_out:
            return f"hung: stopped after {self.seconds:.0f} s"
        if self.signal is not None:
            try:
                name = signal.Signals(self.signal).name
            except ValueError:
                name = f"signal {self.signal}"
            return f"crashed: {name}"
        return f"exited with status {self.status}"

    def text(self, which: str = "out") -> str:
        data = self.out if which == "out" else self.err
        return data.decode("utf-8", errors="replace")


class Runner:
    """Runs at most `jobs` programs at once; each is stopped, with everything
    it started, after `time_limit` seconds."""

    def __init__(self, jobs: int, time_limit: float):
        self._slots = threading.BoundedSemaphore(jobs)
        self.time_limit = time_limit

    def run(self, argv: Sequence[str], env: Optional[Dict[str, str]] = None, stdin_data: Optional[bytes] = None,
            time_limit: Optional[float] = None, cwd: Optional[str] = None) -> Completed:
        limit = self.time_limit if time_limit is None else time_limit
        environment = dict(os.environ)
        environment.update(env or {})
        with self._slots:
            start = time.monotonic()
            try:
                proc = subprocess.Popen(list(argv),
                                        stdin=subprocess.PIPE if stdin_data is not None else subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, cwd=cwd,
                                        start_new_session=True)
            except OSError as e:
                return Completed(list(argv), 127, None, False, b"", str(e).encode(), 0.0)
            timed_out = False
            try:
                out, err = proc.communicate(stdin_data, timeout=limit)
            except subprocess.TimeoutExpired:
                timed_out = True
                _stop_group(proc.pid)
                out, err = proc.communicate()
            seconds = time.monotonic() - start
        code = proc.returncode
        if code is not None and code < 0:
            return Completed(list(argv), None, -code, timed_out, out, err, seconds)
        return Completed(list(argv), code, None, timed_out, out, err, seconds)


def _stop_group(pid: int) -> None:
    """Kills the process this runner started and whatever it started in turn
    (its own session)."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


@dataclass
class GtestRun:
    """What one run of a GoogleTest program showed, test by test."""
    completed: Completed
    results: Dict[str, str] = field(default_factory=dict)  # name -> passed, failed, skipped
    unfinished: Optional[str] = None  # the test running when the program crashed or hung
    skip_reasons: Dict[str, str] = field(default_factory=dict)  # what a skipped test said


_LINE = re.compile(r"^\[ *(RUN|OK|FAILED|SKIPPED) *\] ([^\s,]+)")


def parse_gtest(completed: Completed) -> GtestRun:
    run = GtestRun(completed)
    running: Optional[str] = None
    said: List[str] = []  # what the running test wrote
    for line in completed.text().splitlines():
        m = _LINE.match(line.rstrip())
        if not m:
            if running:
                said.append(line)
            continue
        kind, name = m.groups()
        if kind == "RUN":
            running, said = name, []
        elif name == running:
            run.results[name] = {"OK": "passed", "FAILED": "failed", "SKIPPED": "skipped"}[kind]
            if kind == "SKIPPED":
                # "file:line: Skipped", then the test's own words
                words = [s.strip() for s in said if s.strip() and not s.rstrip().endswith(": Skipped")]
                run.skip_reasons[name] = " ".join(words) or "(no reason given)"
            running = None
    run.unfinished = running
    return run
