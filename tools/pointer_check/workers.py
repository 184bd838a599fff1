"""A class checked in parts, each in a process of its own.

A student's check spends most of the check's own CPU time in Python
(starting runs, watching them through /proc, judging), and one Python
process runs its Python on one core at a time: a class of dozens of
students, checked by one process, waits on that core while the others are
idle. So a large class is split into parts, each checked by a process of
its own (the check itself, with --class-part), and -j is shared among
them: together they never run more programs at once than -j says.

A part reads the keys of its students, as JSON, on its standard input, and
writes each student's result on its standard output as soon as it has it
(pickled: the process reading them is the one that started it, and no run
of a student's code can reach that pipe; a run without the sandbox runs as
the check's own user and could, and its verdict says it was not
contained). It exits with 0, or with PROCESSES_LEFT once every result is
written if its runs left processes behind. A part that ends without a
student's result leaves that student to the caller's `failed`.
"""
import json
import os
import pickle
import signal
import subprocess
import sys
import threading
from dataclasses import dataclass
from typing import BinaryIO, Callable, Dict, List, Optional, Sequence

from . import junit, runs, submissions
from .judging import Verdict

# A part takes this many students at least: below it, a process of its own
# costs more than it gives.
STUDENTS_PER_PART = 4
# At most this many parts: enough to keep 15 cores busy with a class of 40.
MOST_PARTS = 6
PROCESSES_LEFT = 3  # a part's exit status when its runs left processes behind


@dataclass(frozen=True)
class Result:
    """One student's check: the table's row, the JUnit suite, the verdict
    (None: no header, or the check's own error)."""
    key: str
    row: Dict[str, str]
    report: junit.Student
    verdict: Optional[Verdict]


def shares(students: int, jobs: int) -> List[int]:
    """The -j of each part, which add up to `jobs`: one part (this process
    alone) for a small class."""
    parts = max(1, min(MOST_PARTS, jobs, students // STUDENTS_PER_PART))
    return [jobs // parts + (1 if i < jobs % parts else 0) for i in range(parts)]


_parts: List["subprocess.Popen[bytes]"] = []
_stopping = threading.Event()


def stop_parts(wait: float = 5.0) -> None:
    """Asks each live part to stop (SIGTERM: it stops its own runs), and
    waits for it, up to `wait` seconds in all; runs.stop_all() then ends
    whatever is left. What a part says after this is not heard."""
    _stopping.set()
    for proc in list(_parts):
        try:
            proc.send_signal(signal.SIGTERM)
        except ProcessLookupError:
            pass
    for proc in list(_parts):
        try:
            proc.wait(wait)
        except subprocess.TimeoutExpired:
            pass


def check_in_parts(command: Sequence[str], keys: Sequence[str], jobs: Sequence[int],
                   finished: Callable[[Result], None], failed: Callable[[str, str], Result]) -> Optional[str]:
    """Checks the students `keys`, a part of them by each of len(jobs)
    processes started with `command` and -j N; tells `finished` of each
    result as it comes (from the part's reading thread). None, or what is
    broken: a part whose runs left processes behind."""
    broken: List[str] = []

    def part(mine: List[str], share: int) -> None:
        try:
            started = runs.spawn(lambda: subprocess.Popen([*command, "-j", str(share)], stdin=subprocess.PIPE,
                                                          stdout=subprocess.PIPE))
        except OSError as e:
            for key in mine:
                finished(failed(key, f"it could not be started ({e})"))
            return
        if started is None:  # the check is stopping: nothing of this part is heard
            return
        proc = started
        _parts.append(proc)
        seen: List[str] = []
        try:
            assert proc.stdin is not None and proc.stdout is not None
            with proc.stdin:
                proc.stdin.write(json.dumps(mine).encode())
            with proc.stdout:
                while True:
                    try:
                        result = pickle.load(proc.stdout)
                    except Exception:  # its end, or a record cut short by it
                        break
                    seen.append(result.key)
                    if not _stopping.is_set():
                        finished(result)
            status = proc.wait()
        finally:
            runs.forget(proc)
            _parts.remove(proc)
        if status == PROCESSES_LEFT:
            broken.append("processes of the students' runs are still alive")
        why = f"it exited with status {status}" if status >= 0 else f"it was killed by signal {-status}"
        for key in mine:
            if key not in seen and not _stopping.is_set():
                finished(failed(key, why))

    threads = [threading.Thread(target=part, args=(list(keys[i::len(jobs)]), share)) for i, share in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return broken[0] if broken else None


def serve_part(students: Sequence[submissions.Student],
               check: Callable[[List[submissions.Student], Callable[[Result], None]], None]) -> int:
    """In a part's process: checks those of `students` whose keys come on
    standard input with `check`, writing each result as it comes; whatever
    else would go to standard output goes to standard error."""
    keys = json.loads(sys.stdin.buffer.read())
    out: BinaryIO = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    lock = threading.Lock()

    def finished(result: Result) -> None:
        with lock:
            if not runs.stopping():  # a check stopped half way is no result
                pickle.dump(result, out)
                out.flush()

    with out:
        check([s for s in students if s.key in keys], finished)
    if not runs.none_left():
        print("check: processes of the students' runs are still alive", file=sys.stderr)
        return PROCESSES_LEFT
    return 0
