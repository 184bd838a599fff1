"""Running programs: a bounded number at a time, each with a time limit,
and how each one ended, in words."""
import ctypes
import dataclasses
import os
import resource
import selectors
import signal
import subprocess
import tempfile
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Optional, Sequence, Set, Tuple

from . import sandbox
from .endings import Cause, Ending, Exited, Limit, NotStarted, OverLimit, Signalled, Stopped, TimedOut, describe, mib

# Bytes kept of each stream; a run that writes more is stopped. The
# demonstration writes under a kilobyte, the driver some tens of them.
OUTPUT_LIMIT = 256 * 1024
GRACE = 0.5  # seconds that reading goes on after a kill, or after the program itself ended
WATCH_EVERY = 0.1  # seconds between two looks at a run's CPU time, disk and tasks
# ... and at a run that mostly waits (a console's): dozens of them side by
# side, each looked at from the check's one process, would slow the check's
# watching of their pauses.
WATCH_WAITING_EVERY = 1.0
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# What a program that ran out of memory under the address-space limit
# usually says; only ever used to add a hint to a verdict's words.
MEMORY_WORDS = ("bad_alloc", "Cannot allocate memory", "memory exhausted", "out of memory")


@dataclass
class Completed:
    argv: List[str]
    ending: Ending
    out: bytes
    err: bytes
    seconds: float  # to the program's end, or to its kill when it was stopped
    limits: Optional[sandbox.Limits] = None  # the sandbox's limits, None when it ran without one
    # How it was contained; None for a program of the check's own (no box).
    containment: Optional[sandbox.Containment] = None
    peak_bytes: Optional[int] = None  # its peak resident memory, where the launcher said it

    @property
    def status(self) -> Optional[int]:
        """The exit status; None when it did not exit by itself."""
        return self.ending.status if isinstance(self.ending, Exited) else None

    @property
    def ended(self) -> str:
        """How the program ended, in words, with a hint of the memory limit
        where it failed and said it ran out of memory."""
        return describe(self.ending) + self.memory_hint()

    def memory_hint(self) -> str:
        return memory_hint(self.ending, self.err, self.limits)

    @property
    def failed(self) -> bool:
        """Stopped, killed, or a status other than 0."""
        return self.status != 0

    def text(self, which: str = "out") -> str:
        data = self.out if which == "out" else self.err
        return data.decode("utf-8", errors="replace")


def memory_hint(ending: Ending, err: bytes, limits: Optional[sandbox.Limits]) -> str:
    """Words to add to how a contained run ended when it failed and said it
    ran out of memory: the limit it most likely met. A hint for a reader
    only: no judgement reads it."""
    failed = not isinstance(ending, Exited) or ending.status != 0
    if failed and limits and any(w.encode() in err for w in MEMORY_WORDS):
        return f" (the memory limit: {limits.memory_bytes // sandbox.MIB} MiB of address space per process)"
    return ""


def ending_of(code: int, limits: Optional[sandbox.Limits], contained: bool) -> Ending:
    """The ending of a program that ended by itself with wait status `code`
    as subprocess gives it (negative: killed by that signal). Contained
    without the launcher, a program killed by signal N makes bwrap exit
    with 128 + N (and so does one that exits with 128 + N)."""
    if contained and 128 < code <= 128 + 64:
        code = 128 - code
    if code >= 0:
        return Exited(code)
    number = -code
    limit = limits or sandbox.PROGRAM_LIMITS
    if number == signal.SIGXCPU:
        return OverLimit(Limit.CPU, f"{limit.cpu_seconds} s per process")
    if number == signal.SIGXFSZ:
        return OverLimit(Limit.FILE_SIZE, f"{mib(limit.file_bytes)} per file")
    return Signalled(number)


def launcher_ending(said: bytes, limits: Optional[sandbox.Limits]) -> Optional[Tuple[Ending, Optional[int]]]:
    """The ending and peak memory (bytes) that the launcher wrote on its
    status descriptor (sandbox_init.cpp: "exited N maxrss KIB",
    "signalled N maxrss KIB", "failed WHAT ERRNO"); None if it wrote none."""
    words = said.decode("ascii", "replace").split()
    try:
        if len(words) == 4 and words[0] in ("exited", "signalled") and words[2] == "maxrss":
            number, peak = int(words[1]), int(words[3]) * 1024
            return ending_of(number if words[0] == "exited" else -number, limits, False), peak
        if len(words) == 3 and words[0] == "failed":
            return NotStarted(f"{words[1]}: {os.strerror(int(words[2]))}"), None
    except ValueError:
        pass
    return None


def _read_all(fd: int) -> bytes:
    """What is in the pipe `fd` now, without waiting for more."""
    os.set_blocking(fd, False)
    data = b""
    while len(data) < 4096:
        try:
            chunk = os.read(fd, 4096)
        except BlockingIOError:
            break
        if not chunk:
            break
        data += chunk
    return data


def _stat_fields(pid: int) -> List[str]:
    """/proc/PID/stat's fields after the command's name."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()
    except OSError:
        return []


class Watch:
    """Looks at a run from outside, every `every` seconds: the CPU time
    of all its processes together (each one's own and that of the children
    it waited for), the disk it holds, and (where the kernel counts the
    run's tasks with others') its tasks; says which limit it passed."""

    def __init__(self, pid: int, limits: sandbox.Limits, folder: Path, kind: sandbox.Containment,
                 user: Optional[int], every: float = WATCH_EVERY):
        self.pid, self.limits, self.folder, self.kind, self.user = pid, limits, folder, kind, user
        self.every = every
        self.next = time.monotonic() + every

    def __call__(self, now: float) -> Optional[Ending]:
        if now < self.next:
            return None
        self.next = now + self.every
        tree = _tree(self.pid)
        ticks = 0
        tasks = 0
        for pid in tree:
            fields = _stat_fields(pid)
            if len(fields) > 17:
                ticks += sum(int(x) for x in fields[11:15])  # utime, stime, cutime, cstime
                tasks += int(fields[17])  # num_threads
        if ticks / CLOCK_TICKS > self.limits.run_cpu_seconds:
            return OverLimit(Limit.CPU, f"{self.limits.run_cpu_seconds} s for the whole run")
        # Without a sandbox the kernel counts the run's tasks with all of
        # its user's: the run's own are counted here (the launcher is one).
        if self.kind is sandbox.Containment.NONE and tasks > self.limits.processes + 1:
            return OverLimit(Limit.PROCESSES, f"{self.limits.processes} tasks at once")
        # Its /tmp: the sandbox's own, seen through a process inside it; the
        # files of its user in the shared one; none without a sandbox.
        inside = next(iter(_children(self.pid)), None) if self.kind is sandbox.Containment.NAMESPACES else None
        user = self.user if self.kind is sandbox.Containment.LAUNCHER else None
        if sandbox.disk_used(self.folder, self.limits.disk_bytes, inside, user) > self.limits.disk_bytes:
            where = "its folder" if self.kind is sandbox.Containment.NONE else "its folder and /tmp"
            return OverLimit(Limit.DISK, f"{self.limits.disk_bytes // sandbox.MIB} MiB in {where}")
        return None


# Every program started and not yet ended and reaped, by process id, for
# stop_all(); plain dict operations only, so that a signal handler may read
# it whatever the thread it interrupted holds.
_live: Dict[int, subprocess.Popen[bytes]] = {}
_stopping = threading.Event()
# Held while a program is started and registered, so that a program just
# started is never taken for an orphan.
_spawning = threading.Lock()
Process = subprocess.Popen[bytes]


def spawn(start: Callable[[], Process]) -> Optional[Process]:
    """Starts a program with `start()` and registers it among the live ones,
    so that stop_all() stops it and it is never taken for an orphan; None,
    starting nothing, once the check is stopping. `start`'s OSError is the
    caller's. The caller `forget`s it once it has ended and been reaped."""
    with _spawning:
        if _stopping.is_set():
            return None
        proc = start()
        _live[proc.pid] = proc
        return proc


def forget(proc: Process) -> None:
    _live.pop(proc.pid, None)


def adopt_orphans() -> None:
    """Makes this process the one that orphans of its descendants are given
    to (Linux's child subreaper), so that a program that leaves its
    process group or session is still found and stopped."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def _children(pid: int) -> List[int]:
    found: List[int] = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def _tree(pid: int) -> List[int]:
    """`pid` and all its descendants."""
    seen, todo = [], [pid]
    while todo:
        p = todo.pop()
        if p not in seen:
            seen.append(p)
            todo += _children(p)
    return seen


def _orphans() -> Set[int]:
    """Children of this process that no run started: orphans given to it."""
    return set(_children(os.getpid())) - set(_live)


def _kill(pids: Sequence[int]) -> None:
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


def _reap_orphans(lock: bool = True) -> None:
    if lock:
        with _spawning:
            orphans = _orphans()
    else:  # in a signal handler, which may have interrupted the lock's holder
        orphans = _orphans()
    for p in orphans:
        _kill(_tree(p))
        try:
            os.waitpid(p, os.WNOHANG)
        except ChildProcessError:
            pass


def reap_orphans() -> None:
    """Stops whatever is left of finished runs that left their session
    (which only a run without a sandbox can do): the check calls it after
    each header's runs."""
    _reap_orphans()


def _stop_tree(proc: "subprocess.Popen[bytes]") -> None:
    """Kills the program and everything it started: its session, and
    whatever is still below it."""
    pids = _tree(proc.pid)
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    _kill(pids)


def none_left(wait: float = 3.0) -> bool:
    """Stops whatever orphans remain of finished runs; True once no process
    that a run started is left (within `wait` seconds)."""
    end = time.monotonic() + wait
    while True:
        _reap_orphans()
        if not _orphans():
            return not _live
        if time.monotonic() > end:
            return False
        time.sleep(0.02)


def stopping() -> bool:
    """True once stop_all() was called: what ends now was stopped, and says
    nothing of the header."""
    return _stopping.is_set()


def stop_all(wait: float = 3.0) -> None:
    """Stops every live run, and starts no new one; returns once none is
    left, or after `wait` seconds."""
    _stopping.set()
    end = time.monotonic() + wait
    while True:
        for proc in list(_live.values()):
            _stop_tree(proc)
            if proc.poll() is not None:
                _live.pop(proc.pid, None)
        _reap_orphans(lock=False)
        if (not _live and not _orphans()) or time.monotonic() > end:
            return
        time.sleep(0.02)


# Descriptors that one run and the check's side of it may hold at once
# (its pipes or terminal, the arming, the launcher's status, the watch's
# folders), with room to spare.
FILES_PER_RUN = 16


def open_files() -> int:
    """How many descriptors this process may open: its soft limit raised
    to the hard one first (an ordinary user's session often starts at
    1024, which a class's runs side by side can reach)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        wanted = 1 << 20 if hard == resource.RLIM_INFINITY else hard
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            soft = wanted
        except (ValueError, OSError):
            pass
    return soft


class Runner:
    """Runs at most `jobs` programs at once; each is stopped, with everything
    it started, after `time_limit` seconds, or once it writes more than
    OUTPUT_LIMIT bytes on one stream. A run given a `box` runs in that
    sandbox, unless the runner was made with `sandboxed=False`; then it
    runs as the check does, in the box's writable folder."""

    def __init__(self, jobs: int, time_limit: float, sandboxed: bool = True, output_limit: int = OUTPUT_LIMIT,
                 waiting_jobs: Optional[int] = None):
        self._slots = threading.BoundedSemaphore(jobs)
        # Runs that mostly wait (a program driven at a console) take a slot
        # of their own kind, so that they never hold back the runs that work.
        self.waiting_jobs = waiting_jobs or min(4 * jobs, max(jobs, open_files() // FILES_PER_RUN - jobs))
        self._waiting = threading.BoundedSemaphore(self.waiting_jobs)
        self.jobs = jobs
        self.time_limit = time_limit
        self.sandboxed = sandboxed
        self.output_limit = output_limit
        self._users: Dict[int, int] = {}  # a folder's user -> its live runs (the launcher alone)
        self._users_lock = threading.Lock()
        self._uncleared: Set[int] = set()  # users with processes left (never given back to the pool)

    @contextmanager
    def waiting(self) -> Iterator[None]:
        """Holds a slot for a run that mostly waits."""
        with self._waiting:
            yield

    def watcher(self, box: sandbox.Box) -> Callable[[int], "Watch"]:
        """For a run in `box` that the caller starts itself (a console's):
        given its process id, what looks at its CPU time, tasks and disk as
        the runner looks at its own runs'."""
        kind = sandbox.containment() if self.sandboxed else sandbox.Containment.NONE
        user = sandbox.folder_user(box.writable) if kind is sandbox.Containment.LAUNCHER else None
        return lambda pid: Watch(pid, box.limits, box.writable, kind, user, WATCH_WAITING_EVERY)

    def command(self, argv: Sequence[str], box: Optional[sandbox.Box],
                env: Optional[Dict[str, str]] = None) -> Tuple[List[str], Optional[Dict[str, str]], Optional[str]]:
        """What to start for `argv` in `box`, for a run that the caller
        starts and watches itself (a console's): (the command line, its
        environment or None for the sandbox's own, its working folder)."""
        if box is not None and self.sandboxed:
            if sandbox.containment() is sandbox.Containment.LAUNCHER:
                sandbox.seal_once()
                sandbox.open_for(box)
            return sandbox.wrap(argv, dataclasses.replace(box, env={**box.env, **(env or {})})), None, None
        return list(argv), {**os.environ, **(box.env if box else {}), **(env or {})}, \
            str(box.writable) if box is not None else None

    def run(self, argv: Sequence[str], env: Optional[Dict[str, str]] = None, stdin_data: Optional[bytes] = None,
            time_limit: Optional[float] = None, cwd: Optional[str] = None,
            box: Optional[sandbox.Box] = None, pass_fds: Sequence[int] = (),
            collect: Optional[Callable[[Path], None]] = None) -> Completed:
        """Runs `argv` to its end, or stops it; `pass_fds` are handed to it
        with their numbers (close them after the call). A fresh box's own
        folder is handed to `collect` after the run, before it is removed."""
        if box is None or not box.fresh:
            return self._run(argv, env, stdin_data, time_limit, cwd, box, pass_fds, None)
        contained = self.sandboxed
        user = sandbox.RunUser() if contained and os.geteuid() == 0 else None
        try:
            folder = Path(tempfile.mkdtemp(prefix="run-", dir=box.writable))
            try:
                if user is not None:
                    os.chown(folder, user.uid, user.uid)
                done = self._run(argv, env, stdin_data, time_limit, cwd, dataclasses.replace(box, writable=folder),
                                 pass_fds, user.uid if user else None)
                if collect is not None:
                    collect(folder)
            finally:
                sandbox.remove_tree(folder)
        finally:
            if user is not None and user.uid not in self._uncleared:
                user.release()
        return done

    def _run(self, argv: Sequence[str], env: Optional[Dict[str, str]], stdin_data: Optional[bytes],
             time_limit: Optional[float], cwd: Optional[str], box: Optional[sandbox.Box], pass_fds: Sequence[int],
             user: Optional[int]) -> Completed:
        limit = self.time_limit if time_limit is None else time_limit
        options: Dict[str, object] = {"start_new_session": True}
        limits = None
        contained = box is not None and self.sandboxed
        kind = None if box is None else sandbox.containment() if contained else sandbox.Containment.NONE
        status_r, status_w = os.pipe2(os.O_CLOEXEC) if box is not None and sandbox.launcher() else (None, None)
        fds = tuple(pass_fds) + ((status_w,) if status_w is not None else ())
        # With the launcher alone, the run's user is who it is: the pool's,
        # else its folder's (which every run of that folder shares).
        alone = kind is sandbox.Containment.LAUNCHER
        shared = None
        if box is not None and contained:
            command = sandbox.wrap(argv, dataclasses.replace(box, env={**box.env, **(env or {})}), status_w, user)
            options = sandbox.popen_options()
            environment: Optional[Dict[str, str]] = None
            limits = box.limits
            if alone:
                sandbox.seal_once()
                sandbox.open_for(box)
                shared = None if user is not None else sandbox.folder_user(box.writable)
        else:
            command = list(argv)
            environment = {**os.environ, **(env or {})}
            if box is not None:
                cwd = str(box.writable)
                limits = box.limits
                command = sandbox.limited(argv, box.limits, status_w, box.limits.processes * self.jobs)
                # Run as this user, whose program has no capability to write
                # into a folder that a sandboxed run of another time was given.
                if os.geteuid() == 0 and box.writable.stat().st_uid != 0:
                    os.chown(box.writable, 0, 0)
        if shared is not None:
            with self._users_lock:
                self._users[shared] = self._users.get(shared, 0) + 1
        try:
            done = self._start(argv, command, options, environment, cwd, stdin_data, limit, fds, limits, box, kind,
                               user if user is not None else shared, status_r)
        finally:
            for fd in (status_r, status_w):
                if fd is not None:
                    os.close(fd)
            if alone and box is not None:
                self._clear_after(user, shared)
        if alone and box is not None and done.containment is not None:
            for inside, host in sandbox.inside_paths(box):
                done.out = done.out.replace(host.encode(), inside.encode())
                done.err = done.err.replace(host.encode(), inside.encode())
        return done

    def _clear_after(self, user: Optional[int], shared: Optional[int]) -> None:
        """With the launcher alone: whatever of the run's user is left
        (processes, files in the shared /tmp), once no other run of this
        check has that user."""
        if shared is not None:
            with self._users_lock:
                self._users[shared] -= 1
                if self._users[shared]:
                    return
                del self._users[shared]
        uid = user if user is not None else shared
        if uid is not None:
            _reap_orphans()  # a zombie of the run's that came to this process counts as left
            if not sandbox.clear_user(uid):
                self._uncleared.add(uid)

    def _start(self, argv: Sequence[str], command: List[str], options: Dict[str, object],
               environment: Optional[Dict[str, str]], cwd: Optional[str], stdin_data: Optional[bytes], limit: float,
               fds: Tuple[int, ...], limits: Optional[sandbox.Limits], box: Optional[sandbox.Box],
               kind: Optional[sandbox.Containment], user: Optional[int], status_r: Optional[int]) -> Completed:
        contained = kind is not None and kind is not sandbox.Containment.NONE
        with self._slots:
            start = time.monotonic()
            try:
                started = spawn(lambda: subprocess.Popen(  # type: ignore[call-overload, no-any-return]
                    command, stdin=subprocess.PIPE if stdin_data is not None else subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, cwd=cwd, pass_fds=fds,
                    **options))
            except OSError as e:
                return Completed(list(argv), NotStarted(str(e)), b"", b"", 0.0)
            if started is None:
                return Completed(list(argv), Stopped(Cause.CHECK_STOPPING), b"", b"", 0.0)
            proc = started
            watch = Watch(proc.pid, limits, box.writable, kind, user) if box and limits and kind else None
            try:
                if _stopping.is_set():
                    _stop_tree(proc)
                out, err, stopped, stop_time = self._read(proc, stdin_data, start + limit, limit, watch)
                waited = None
                if stopped is None:
                    # Its streams have ended, but it may not have: a program
                    # closes them as it exits, before its status is known.
                    waited = _wait(proc, start + limit)
                    if waited is None:
                        stopped, stop_time = TimedOut(limit), time.monotonic()
                _stop_tree(proc)  # whatever is left of it
                code = waited if waited is not None else _wait(proc, None)
                assert code is not None
            finally:
                forget(proc)
            seconds = (stop_time if stop_time is not None else time.monotonic()) - start
        told = launcher_ending(_read_all(status_r), limits) if status_r is not None else None
        peak = told[1] if told else None
        if stopped is not None:
            ending: Ending = stopped
        elif told is not None:
            ending = told[0]
        else:
            ending = ending_of(code, limits, contained and sandbox.launcher() is None)
        return Completed(list(argv), ending, out, err, seconds, limits, kind, peak)

    def _read(self, proc: "subprocess.Popen[bytes]", stdin_data: Optional[bytes], deadline: float,
              limit: float, watch: Optional[Watch] = None) -> Tuple[bytes, bytes, Optional[Ending], Optional[float]]:
        """Reads both streams until they end, the deadline, or too much
        output; then (out, err, why it was stopped or None, when)."""
        if stdin_data is not None:
            assert proc.stdin is not None
            stdin, data = proc.stdin, stdin_data

            def feed() -> None:
                try:
                    stdin.write(data)
                    stdin.close()
                except OSError:
                    pass

            threading.Thread(target=feed, daemon=True).start()
        assert proc.stdout is not None and proc.stderr is not None
        kept = {proc.stdout.fileno(): bytearray(), proc.stderr.fileno(): bytearray()}
        names = {proc.stdout.fileno(): "standard output", proc.stderr.fileno(): "standard error"}
        stopped: Optional[Ending] = None
        stop_time: Optional[float] = None
        give_up: Optional[float] = None  # reading ends then, whatever is still open
        with selectors.DefaultSelector() as sel:
            for fd in kept:
                os.set_blocking(fd, False)
                sel.register(fd, selectors.EVENT_READ)
            while sel.get_map():
                now = time.monotonic()
                if give_up is not None and now >= give_up:
                    break
                if stopped is None and _stopping.is_set():
                    stopped, stop_time = Stopped(Cause.CHECK_STOPPING), now
                if stopped is None and now >= deadline:
                    stopped, stop_time = TimedOut(limit), now
                if stopped is None and watch is not None and give_up is None:
                    passed = watch(now)
                    if passed is not None:
                        stopped, stop_time = passed, now
                if stopped is not None and give_up is None:
                    _stop_tree(proc)
                    give_up = now + GRACE
                if give_up is None and _has_ended(proc):
                    give_up = now + GRACE  # something it started may hold the streams open
                wait = min(x for x in (deadline, give_up) if x is not None) - now
                for key, _ in sel.select(timeout=max(0.0, min(wait, 0.1))):
                    fd = key.fd
                    try:
                        chunk = os.read(fd, 65536)
                    except BlockingIOError:
                        continue
                    if not chunk:
                        sel.unregister(fd)
                        continue
                    room = self.output_limit - len(kept[fd])
                    kept[fd] += chunk[:max(0, room)]
                    if len(chunk) > room and stopped is None:
                        stopped = OverLimit(Limit.OUTPUT, f"more than {mib(self.output_limit)} on {names[fd]}")
                        stop_time = time.monotonic()
        out, err = (bytes(kept[f.fileno()]) for f in (proc.stdout, proc.stderr))
        proc.stdout.close()
        proc.stderr.close()
        return out, err, stopped, stop_time


def _has_ended(proc: "subprocess.Popen[bytes]") -> bool:
    return proc.poll() is not None


def _wait(proc: "subprocess.Popen[bytes]", deadline: Optional[float]) -> Optional[int]:
    """Waits for `proc` until `deadline` (None: for good): its status as
    subprocess gives it; None at the deadline."""
    try:
        return proc.wait(timeout=None if deadline is None else max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        return None
