#!/usr/bin/env python3
"""Drives a console program from outside it and observes it through the
kernel: when it waits for a key, what it had shown by then, how many
writes it had made, and how it ended. Linux only. The program produces
observations only; nothing is taken from its own text, so a program that
prints whatever it likes cannot make an observation say otherwise.

    from pointer_check import console, sandbox
    argv = sandbox.wrap([demo], box)  # or a plain command line, sandboxed=False
    run = console.drive(argv, console.Medium.PIPES, [console.Step(b"\\n")] * 5,
                        time_limit=30, sandboxed=True)
    run.waits[0].shown, run.waits[0].writes, run.rest, run.ending
    counted = console.count_writes(argv, time_limit=30, sandboxed=True)
    counted.writes, counted.out
    console.waiting_is_visible(box)  # None, or why waits cannot be seen here

The program's standard input and output are two pipes (Medium.PIPES) or
one pseudo-terminal set up as a console (Medium.TERMINAL: line editing,
Ctrl-D as end of input, no echo, no output translation, so what arrives is
exactly what was written). Its standard error is a pipe of its own either
way (ConsoleRun.err).

Waits. The program waits once one of its processes is blocked in `read`
(or `readv`) on a descriptor that is the check's input, its descriptor 0
or any other open on the same pipe or terminal, and every key typed has
been taken. Blocked: /proc/PID/syscall shows the call's number (x86_64 and
aarch64 numbers) and its descriptor, and /proc/PID/fd/N is the input (same
device and inode); a process that runs shows "running". Taken: through
pipes, the input pipe is empty (FIONREAD on its write end; the kernel
hands a pipe's data to the reader within the writer's call). At a
terminal, typed keys reach the line discipline asynchronously, so a
program can still show the read it was in when the keys were typed: there
a wait also needs a read to have ended since (`syscr` of /proc/PID/io, read
before and after, unchanged in between) and the terminal's input queue to
be empty (FIONREAD on the terminal, opened again by its name). At a
terminal, keys are taken a line at a time: keys of a step that do not end
a line leave the program in the read it was in, with no next wait. The
processes are the tree below the started command (/proc/PID/task/*/children),
whatever starts the program in it: bwrap, its init, setpriv and prlimit
exec the program in one process, the deepest that reads.

Why /proc can be read, by root and by an ordinary user alike (the tests
try both): `syscall` needs the right to trace the process
(PTRACE_MODE_ATTACH), `fd/` and `io` the right to read it
(PTRACE_MODE_READ). The kernel grants both to a reader with the process's
own user and group ids, on a process that may dump core, and to one with
CAP_SYS_PTRACE over the user namespace that the process's memory belongs
to. Run by root, the sandbox's program runs as a user of its own
(setpriv), and root's CAP_SYS_PTRACE grants it; a container's root,
which lacks that capability, reads them with the program's user and group
as its reading thread's file system ids (setfsuid, which the kernel keeps
per thread, and against which it checks these reads). Run by an
ordinary user, bwrap makes a user namespace that maps the user to itself:
the program has the check's own ids, may dump core (no exec changed its
ids), and the namespace is the user's own besides, which gives the user
every capability in it. Yama's ptrace_scope 1 wants a tracer to be an
ancestor of the process, which the check is; at 2 only root reads
`syscall`, at 3 no one does. The files are read from outside the sandbox, where the
program can neither reach nor rewrite them.

Shown. Through pipes, everything the program wrote before it blocked is in
the pipe once it waits, and is taken whole. At a terminal, output arrives
asynchronously: it is taken until the bytes that arrived (on the terminal
and on standard error) account for every byte that the waiting process has
written (`wchar` of /proc/PID/io), or for at most SETTLE seconds from when
the wait was first seen; never until a quiet interval, which a busy machine
stretches.

Writes. Wait.writes is the count of write calls that the waiting process
had made so far, on any descriptor (`syscw` of /proc/PID/io), None where
that cannot be read: for a program that buffers its output, as the C
library does on a pipe, the count of its flushes. count_writes runs a
program with no input (/dev/null) and a SOCK_SEQPACKET socket as standard
output, on which each write is one record, and reads it record by record:
the exact number of writes to standard output. Both exist because a program can tell a socket
from a pipe (fstat) and buffer differently on each: the pipes' syscw catches
a program that is good only on the socket.

Endings are endings.Ending values: Exited, Signalled, OverLimit (the output
limit), TimedOut (with what it had shown in the run), Stopped (the check
stopping, or left waiting with no step left), NotStarted.

Plans. Each Step is applied at the next wait: keys typed, or the input
ended (through pipes the input pipe is closed; at a terminal the EOF key,
which ends the input at the start of a line, as at a console). After the
last step, the rest of the output is taken until the program ends. A wait
that comes when no step is left is recorded (Wait.answered False); a
program still blocked in that read LINGER seconds later is stopped, with
Stopped(Cause.LEFT_WAITING).

Many sessions run at once, each in its caller's thread: a session sleeps in
poll() and watches for waits at intervals from MIN_POLL to MAX_POLL, made
short again by each output. Every process it starts is registered with the
runner (runs.stop_all() stops it, and runs.reap_orphans() leaves it alone);
it is started in a session of its own, and when the session ends, its
process group and every process left below it are killed and reaped, and
every descriptor the session made is closed.

Run as a script, it drives one program and prints the observation as JSON:

    console.py [--terminal] [--keys K | --end-input]... [--time-limit S]
               [--no-sandbox] [--read-only DIR]... -- PROGRAM [ARG...]
    console.py --count-writes [--no-sandbox] ... -- PROGRAM [ARG...]
"""
import argparse
import array
import ctypes
import fcntl
import json
import math
import os
import platform
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import time
from dataclasses import dataclass
from enum import Enum
from pathlib import Path
from typing import Callable, Dict, List, Mapping, Optional, Sequence, Tuple, TypeVar

if not __package__:  # run as a script: the package is the folder this file is in
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from pointer_check import endings, runs, sandbox  # noqa: E402
from pointer_check.endings import Cause, Ending  # noqa: E402

# Given a run's process id, what looks at it from outside, called at each
# turn of the loop with the time: the limit it passed, or None.
Watcher = Callable[[int], Callable[[float], Optional[Ending]]]

OUTPUT_LIMIT = runs.OUTPUT_LIMIT  # bytes kept of each stream; a program that writes more is stopped
SETTLE = 1.0  # at most this long from a wait first seen, at a terminal, for output still arriving
LINGER = 2.0  # how long a program left waiting with no step left may take to end by itself
GRACE = 2.0  # after the program's end, at most this long for its streams to end
MIN_POLL = 0.001  # seconds between looks for a wait, just after output or a step
MAX_POLL = 0.05  # ... and at most, doubling while nothing happens
PROBE_SECONDS = 20
EOF_KEY = b"\x04"  # the terminal's end-of-input key, Ctrl-D
# The system call numbers of read and readv, by architecture.
READ_CALLS: Dict[str, Tuple[int, ...]] = {"x86_64": (0, 19), "aarch64": (63, 65)}


class Medium(Enum):
    PIPES = "pipes"
    TERMINAL = "terminal"


@dataclass(frozen=True)
class Step:
    keys: Optional[bytes]  # typed at once; None: end the input

    def __post_init__(self) -> None:
        if self.keys is not None and not self.keys:
            raise ValueError("a step types at least one key; Step(None) ends the input")


END_INPUT = Step(None)


@dataclass(frozen=True)
class Wait:
    shown: bytes  # what the program wrote since the previous wait (since its start, at the first)
    writes: Optional[int]  # write calls it had made in all; None where /proc could not tell
    answered: bool  # False: no step was left for it


@dataclass(frozen=True)
class ConsoleRun:
    waits: Tuple[Wait, ...]
    rest: bytes  # what it wrote after its last wait (all of it, when it never waited)
    err: bytes
    ending: Ending
    seconds: float

    @property
    def out(self) -> bytes:
        """All it wrote on its standard output."""
        return b"".join(w.shown for w in self.waits) + self.rest


@dataclass(frozen=True)
class WritesRun:
    records: Tuple[bytes, ...]  # one for each write to standard output
    err: bytes
    ending: Ending
    seconds: float

    @property
    def writes(self) -> int:
        return len(self.records)

    @property
    def out(self) -> bytes:
        return b"".join(self.records)


# What the system shows of a process.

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
    """`pid` and its descendants, level by level: the deepest last."""
    order: List[int] = []
    todo = [pid]
    while todo:
        p = todo.pop(0)
        if p not in order:
            order.append(p)
            todo += _children(p)
    return order


def _kill_tree(pid: int) -> None:
    """Kills the process group of `pid` (a session leader) and every
    process below it."""
    below = _tree(pid)
    try:
        os.killpg(pid, 9)
    except (ProcessLookupError, PermissionError):
        pass
    for p in below:
        try:
            os.kill(p, 9)
        except (ProcessLookupError, PermissionError):
            pass


def _ready(fds: Sequence[int], timeout: float, events: int = select.POLLIN) -> List[int]:
    """Those of `fds` that are ready within `timeout` seconds. (poll, not
    select: a check with many sessions has descriptors past select's 1024.)"""
    if not fds:
        time.sleep(max(0.0, timeout))
        return []
    poller = select.poll()
    for fd in fds:
        poller.register(fd, events)
    return [fd for fd, _ in poller.poll(math.ceil(max(0.0, timeout) * 1000))]


def _queued(fd: int) -> Optional[int]:
    """Bytes waiting to be read (FIONREAD); None when it cannot be asked."""
    count = array.array("i", [0])
    try:
        fcntl.ioctl(fd, termios.FIONREAD, count)
    except OSError:
        return None
    return count[0]


_libc = ctypes.CDLL(None, use_errno=True)
_libc.setfsuid.argtypes = [ctypes.c_uint]
_libc.setfsgid.argtypes = [ctypes.c_uint]
T = TypeVar("T")


def _may_trace() -> bool:
    """Whether this process has CAP_SYS_PTRACE, which lets it read every
    process's /proc files as it is."""
    try:
        with open("/proc/self/status") as f:
            effective = next(line.split()[1] for line in f if line.startswith("CapEff:"))
        return bool(int(effective, 16) >> CAP_SYS_PTRACE & 1)
    except (OSError, StopIteration, ValueError, IndexError):
        return False


CAP_SYS_PTRACE = 19
_MAY_TRACE = _may_trace()


def _owner(pid: int) -> Optional[Tuple[int, int]]:
    """(uid, gid) of `pid` when its real, effective and saved ids are one
    user and one group (as the sandbox's programs run); else None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        uids, gids = set(fields["Uid"].split()[:3]), set(fields["Gid"].split()[:3])
    except (OSError, KeyError, ValueError):
        return None
    return (int(uids.pop()), int(gids.pop())) if len(uids) == 1 and len(gids) == 1 else None


def _read_as_owner(pid: int, read: Callable[[], T]) -> T:
    """`read()` done with `pid`'s user and group as this thread's own file
    system ids, then its own again. Root without CAP_SYS_PTRACE (a
    container's) may read the /proc files that need the right to trace a
    process only with the process's own ids; the kernel keeps those ids per
    thread, so no other thread of the check reads or writes as that user."""
    ids = _owner(pid) if os.geteuid() == 0 and not _MAY_TRACE else None
    if ids is None or ids[0] == 0:
        return read()
    group = _libc.setfsgid(ids[1])  # each returns the ids it replaced
    user = _libc.setfsuid(ids[0])
    try:
        return read()
    finally:
        _libc.setfsuid(user)
        _libc.setfsgid(group)


class _Proc:
    """Reads /proc for one session; `blind` keeps the first reason it could not."""

    def __init__(self) -> None:
        self.blind: Optional[str] = None
        self.calls = READ_CALLS.get(platform.machine())
        if self.calls is None:
            self.blind = f"the numbers of this machine's ({platform.machine()}) system calls are not known here"

    def _denied(self, path: str, e: OSError) -> None:
        if self.blind is None:
            self.blind = f"{path} cannot be read ({e.strerror}): the check may not trace the program"

    def blocked_reading(self, pid: int, target: Tuple[int, int]) -> bool:
        """True when `pid` is blocked in a read of the file `target` (device, inode)."""
        if self.calls is None:
            return False
        path = f"/proc/{pid}/syscall"
        try:
            fields = _read_as_owner(pid, lambda: Path(path).read_text().split())
            if len(fields) < 2 or not fields[0].isdigit() or int(fields[0]) not in self.calls:
                return False
            fd = int(fields[1], 16)
            path = f"/proc/{pid}/fd/{fd}"
            st = _read_as_owner(pid, lambda: os.stat(path))
        except (FileNotFoundError, ProcessLookupError, ValueError):
            return False
        except OSError as e:
            self._denied(path, e)
            return False
        return (st.st_dev, st.st_ino) == target

    def io(self, pid: int) -> Optional[Dict[str, int]]:
        path = f"/proc/{pid}/io"
        try:
            text = _read_as_owner(pid, lambda: Path(path).read_text())
            return {k: int(v) for k, v in (line.split(": ") for line in text.splitlines())}
        except (FileNotFoundError, ProcessLookupError, ValueError):
            return None
        except OSError as e:
            self._denied(path, e)
            return None


# Starting, registering and ending the program.

class _Unstarted(Exception):
    def __init__(self, ending: Ending) -> None:
        super().__init__(endings.describe(ending))
        self.ending = ending


def _start(argv: Sequence[str], stdin: int, stdout: int, stderr: int, env: Optional[Mapping[str, str]],
           cwd: Optional[str], pass_fds: Sequence[int] = ()) -> "subprocess.Popen[bytes]":
    """Starts the program in a session of its own and registers it with the
    runner, so that runs.stop_all() stops it; raises _Unstarted, with the
    ending, when it is not started."""
    try:
        proc = runs.spawn(lambda: subprocess.Popen(list(argv), stdin=stdin, stdout=stdout, stderr=stderr,
                                                   env=None if env is None else dict(env), cwd=cwd,
                                                   start_new_session=True, pass_fds=tuple(pass_fds)))
    except OSError as e:
        raise _Unstarted(endings.NotStarted(f"{argv[0]}: {e.strerror or e}")) from None
    if proc is None:
        raise _Unstarted(endings.Stopped(Cause.CHECK_STOPPING))
    return proc


def _ended(proc: "subprocess.Popen[bytes]") -> bool:
    """Whether the program has ended, leaving it unreaped (so that its
    process id, and its group's, stay its own until _end)."""
    try:
        return os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:  # reaped already, by runs.stop_all()
        return True


def _end(proc: "subprocess.Popen[bytes]") -> None:
    """Kills whatever is left of the program, reaps it and unregisters it."""
    if proc.returncode is None:  # not reaped: its process id is still its own
        _kill_tree(proc.pid)
    try:
        proc.wait(timeout=GRACE)
    except subprocess.TimeoutExpired:
        pass
    runs.forget(proc)


def _status(code: int, sandboxed: bool) -> Ending:
    if code < 0:
        return endings.Signalled(-code)
    if sandboxed and 128 < code <= 128 + 64:
        return endings.Signalled(code - 128)  # bwrap's status for a program killed by a signal
    return endings.Exited(code)


class _Streams:
    """The program's output streams, read as they come; a stream that holds
    more than `limit` bytes is over the output limit."""

    def __init__(self, fds: Sequence[int], limit: int) -> None:
        self.fds = {fd: bytearray() for fd in fds}
        self.open = set(fds)
        self.arrived = 0  # bytes read from all of them
        self.limit = limit
        for fd in self.fds:
            os.set_blocking(fd, False)

    def over(self) -> bool:
        return any(len(kept) > self.limit for kept in self.fds.values())

    def _read(self, fd: int) -> int:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return 0
        except OSError:  # a terminal's master once no process holds the terminal
            chunk = b""
        if not chunk:
            self.open.discard(fd)
            return 0
        self.fds[fd] += chunk
        self.arrived += len(chunk)
        return len(chunk)

    def pump(self, timeout: float) -> int:
        """Reads what arrives within `timeout` seconds; the bytes read."""
        return sum(self._read(fd) for fd in _ready(sorted(self.open), timeout))

    def drain(self) -> None:
        """Reads everything that can be read now."""
        while any(self._read(fd) for fd in sorted(self.open)):
            pass

    def until_closed(self, bound: float) -> None:
        end = time.monotonic() + bound
        while self.open and time.monotonic() < end and not self.over():
            self.pump(min(0.05, end - time.monotonic()))


@dataclass(frozen=True)
class _Seen:
    pid: int
    reads: Optional[int]  # its syscr then


class _Console:
    """One program's standard input and output: pipes, or a terminal."""

    def __init__(self, medium: Medium) -> None:
        self.medium = medium
        self.input: Optional[int]  # the write end of its input, or the terminal's master
        if medium is Medium.TERMINAL:
            master, slave = os.openpty()
            attrs = termios.tcgetattr(slave)
            attrs[0] = termios.ICRNL
            attrs[1] = 0  # no output processing: what arrives is what it wrote
            attrs[2] = termios.CS8 | termios.CREAD
            attrs[3] = termios.ICANON  # line editing; no echo, no signals from keys
            attrs[4] = attrs[5] = termios.B38400
            attrs[6][termios.VEOF] = EOF_KEY
            attrs[6][termios.VMIN] = 1
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            self.name = os.ttyname(slave)
            self.theirs = (slave, slave)
            self.input, self.output = master, master
        else:
            their_in, our_in = os.pipe()
            our_out, their_out = os.pipe()
            self.theirs = (their_in, their_out)
            self.input, self.output = our_in, our_out
        st = os.fstat(self.theirs[0])
        self.target = (st.st_dev, st.st_ino)

    def given(self) -> None:
        """The program has its ends: ours are closed here."""
        for fd in set(self.theirs):
            os.close(fd)

    def close(self) -> None:
        for fd in {self.input, self.output} - {None}:
            assert fd is not None
            os.close(fd)
        self.input = None

    def unread(self) -> Optional[int]:
        """Keys typed and not yet taken; None when that cannot be told."""
        if self.medium is Medium.PIPES:
            return 0 if self.input is None else _queued(self.input)
        try:
            fd = os.open(self.name, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError:
            return None
        try:
            return _queued(fd)
        finally:
            os.close(fd)

    def type(self, step: Step) -> None:
        if step.keys is None and self.medium is Medium.PIPES:
            if self.input is not None:
                os.close(self.input)
                self.input = None
            return
        keys = EOF_KEY if step.keys is None else step.keys
        fd = self.input
        deadline = time.monotonic() + GRACE
        while keys and fd is not None and time.monotonic() < deadline:
            try:
                keys = keys[os.write(fd, keys):]
            except BlockingIOError:
                _ready([fd], 0.01, select.POLLOUT)
            except OSError:  # it has ended, or no longer reads: its ending tells
                return


def _waiting(proc: "subprocess.Popen[bytes]", con: _Console, seen_by: _Proc,
             typed: Optional[_Seen]) -> Optional[_Seen]:
    """The process of the program that waits for input, or None."""
    for pid in reversed(_tree(proc.pid)):
        before = seen_by.io(pid) if con.medium is Medium.TERMINAL else None
        if not seen_by.blocked_reading(pid, con.target):
            continue
        if con.unread() != 0:
            return None
        if con.medium is Medium.PIPES:
            return _Seen(pid, None)
        after = seen_by.io(pid)
        if before is None or after is None:
            return _Seen(pid, None) if typed is None else None
        if after["syscr"] != before["syscr"]:
            return None  # a read ended meanwhile: look again
        if typed is not None and typed.pid == pid and typed.reads is not None and after["syscr"] <= typed.reads:
            return None  # still in the read it was in when the keys were typed
        return _Seen(pid, after["syscr"])
    return None


def _observe(argv: Sequence[str], medium: Medium, steps: Sequence[Step], time_limit: float, sandboxed: bool,
             env: Optional[Mapping[str, str]], cwd: Optional[str],
             output_limit: int, pass_fds: Sequence[int] = (),
             watch: Optional[Watcher] = None) -> Tuple[ConsoleRun, Optional[str]]:
    """drive(), and the first reason /proc could not be read, if any."""
    begin = time.monotonic()
    seen_by = _Proc()
    con = _Console(medium)
    err_r, err_w = os.pipe()
    try:
        proc = _start(argv, con.theirs[0], con.theirs[1], err_w, env, cwd, pass_fds)
    except _Unstarted as e:
        con.close()
        os.close(err_r)
        return ConsoleRun((), b"", b"", e.ending, time.monotonic() - begin), seen_by.blind
    finally:
        con.given()
        os.close(err_w)
    streams = _Streams((con.output, err_r), output_limit)
    out = streams.fds[con.output]
    limits = watch(proc.pid) if watch is not None else None
    waits: List[Wait] = []
    shown_to = 0  # where the output not yet shown at a wait begins
    step = 0
    typed: Optional[_Seen] = None
    left_waiting: Optional[float] = None  # when a wait with no step left was seen
    closed = False  # the input pipe was closed by a step
    cause: Optional[Ending] = None
    deadline = begin + time_limit
    interval = MIN_POLL
    try:
        while True:
            now = time.monotonic()
            if runs.stopping():
                cause = endings.Stopped(Cause.CHECK_STOPPING)
            elif now >= deadline:
                cause = endings.TimedOut(time_limit)
            elif streams.over():
                cause = endings.OverLimit(endings.Limit.OUTPUT, f"{endings.mib(output_limit)} on one stream")
            elif limits is not None:
                cause = limits(now)
            if cause is not None or _ended(proc):
                break
            if streams.pump(min(interval, deadline - now)):
                interval = MIN_POLL
                continue
            # Once the input pipe is closed, no read of it can wait: one still
            # shown blocked is about to return the end of input.
            seen = None if closed else _waiting(proc, con, seen_by, typed)
            if seen is None:
                interval = min(2 * interval, MAX_POLL)
                continue
            if left_waiting is not None:
                if time.monotonic() - left_waiting >= LINGER:
                    cause = endings.Stopped(Cause.LEFT_WAITING)
                    break
                interval = min(2 * interval, MAX_POLL)
                continue
            first_seen = time.monotonic()
            if medium is Medium.PIPES:
                streams.drain()
            else:
                _settle(streams, seen_by, seen.pid, first_seen)
            counts = seen_by.io(seen.pid)
            answered = step < len(steps)
            waits.append(Wait(bytes(out[shown_to:]), None if counts is None else counts["syscw"], answered))
            shown_to = len(out)
            if answered:
                con.type(steps[step])
                closed = medium is Medium.PIPES and steps[step].keys is None
                step += 1
                typed = seen
            else:
                left_waiting = first_seen
            interval = MIN_POLL
        _kill_tree(proc.pid)  # what is left of it, or all of it
        streams.until_closed(GRACE)
        if cause is None:
            proc.wait()
            cause = _status(proc.returncode, sandboxed)
    finally:
        _end(proc)
        con.close()
        os.close(err_r)
    run = ConsoleRun(tuple(waits), bytes(out[shown_to:output_limit]), bytes(streams.fds[err_r][:output_limit]),
                     cause, time.monotonic() - begin)
    return run, seen_by.blind


def _settle(streams: _Streams, seen_by: _Proc, pid: int, first_seen: float) -> None:
    """At a terminal: takes output until what arrived accounts for every
    byte the waiting process wrote, or SETTLE seconds after `first_seen`."""
    end = first_seen + SETTLE
    while True:
        streams.drain()
        counts = seen_by.io(pid)
        if counts is not None and streams.arrived >= counts["wchar"]:
            return
        left = end - time.monotonic()
        if left <= 0 or not streams.open:
            return
        streams.pump(min(0.01, left))


def drive(argv: Sequence[str], medium: Medium, steps: Sequence[Step], *, time_limit: float,
          sandboxed: bool = False, env: Optional[Mapping[str, str]] = None, cwd: Optional[str] = None,
          output_limit: int = OUTPUT_LIMIT, pass_fds: Sequence[int] = (),
          watch: Optional[Watcher] = None) -> ConsoleRun:
    """Runs `argv` with its input and output on `medium`, applies `steps`
    one at each wait, then takes the rest of its output until it ends, or
    `time_limit` seconds from its start. `sandboxed`: argv is sandbox.wrap's,
    whose status 128 + N says that the program was killed by signal N. `env`
    and `cwd` as subprocess.Popen takes them (env None: this process's);
    `pass_fds` are handed to it with their numbers."""
    return _observe(argv, medium, steps, time_limit, sandboxed, env, cwd, output_limit, pass_fds, watch)[0]


def count_writes(argv: Sequence[str], *, time_limit: float, sandboxed: bool = False,
                 env: Optional[Mapping[str, str]] = None, cwd: Optional[str] = None,
                 output_limit: int = OUTPUT_LIMIT, pass_fds: Sequence[int] = (),
                 watch: Optional[Watcher] = None) -> WritesRun:
    """Runs `argv` with /dev/null as input and a SOCK_SEQPACKET socket as
    output, and takes each write to its standard output as one record. (A
    single write larger than the socket's send buffer, about 200 KiB, fails
    in the program with EMSGSIZE, where a pipe would take it.)"""
    begin = time.monotonic()
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    err_r, err_w = os.pipe()
    # Its end stays open here until the program has ended: the end of its
    # output is then the program's end, never the socket's, so that a write
    # of no bytes (a record of none) is never taken for the end.
    try:
        proc = _start(argv, subprocess.DEVNULL, theirs.fileno(), err_w, env, cwd, pass_fds)
    except _Unstarted as e:
        ours.close()
        theirs.close()
        os.close(err_r)
        return WritesRun((), b"", e.ending, time.monotonic() - begin)
    finally:
        os.close(err_w)
    records: List[bytes] = []
    size = 0
    cause: Optional[Ending] = None
    ours.setblocking(False)
    streams = _Streams((err_r,), output_limit)  # the output is read here, by records

    def take() -> None:
        nonlocal size
        probe = bytearray(1)
        while size <= output_limit:
            try:
                length = ours.recv_into(probe, 1, socket.MSG_PEEK | socket.MSG_TRUNC)
            except BlockingIOError:
                return
            record = ours.recv(max(length, 1))
            records.append(record)
            size += len(record)

    deadline = begin + time_limit
    limits = watch(proc.pid) if watch is not None else None
    try:
        while True:
            now = time.monotonic()
            if runs.stopping():
                cause = endings.Stopped(Cause.CHECK_STOPPING)
            elif now >= deadline:
                cause = endings.TimedOut(time_limit)
            elif size > output_limit or streams.over():
                cause = endings.OverLimit(endings.Limit.OUTPUT, f"{endings.mib(output_limit)} on one stream")
            elif limits is not None:
                cause = limits(now)
            if cause is not None or _ended(proc):
                break
            ready = _ready([ours.fileno(), *streams.open], min(MAX_POLL, deadline - now))
            if ours.fileno() in ready:
                take()
            if err_r in ready:
                streams.pump(0)
        _kill_tree(proc.pid)
        take()
        streams.until_closed(GRACE)
        if cause is None:
            proc.wait()
            cause = _status(proc.returncode, sandboxed)
    finally:
        _end(proc)
        ours.close()
        theirs.close()
        os.close(err_r)
    return WritesRun(tuple(records), bytes(streams.fds[err_r][:output_limit]), cause, time.monotonic() - begin)


_visible: Dict[bool, Optional[str]] = {}  # tried once per process, with a sandbox and without


def waiting_is_visible(box: Optional[sandbox.Box] = None) -> Optional[str]:
    """None when this system shows a program's wait as drive() looks for it
    (in `box`'s sandbox, or run plainly); else why not, in one line. Tried
    by driving a shell that waits for one line."""
    key = box is not None
    if key not in _visible:
        argv = ["sh", "-c", "read line"]
        command = sandbox.wrap(argv, box) if box is not None else argv
        run, blind = _observe(command, Medium.PIPES, [Step(b"\n")], PROBE_SECONDS, box is not None, None, None,
                              OUTPUT_LIMIT)
        if len(run.waits) == 1 and run.ending == endings.Exited(0):
            _visible[key] = None
        else:
            why = blind or ("a shell blocked reading a pipe never showed it in /proc/PID/syscall "
                            f"(it {endings.describe(run.ending)})")
            _visible[key] = f"a program's wait for input cannot be seen here: {why}"
    return _visible[key]


# Run as a script.

def _text(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _ending_json(ending: Ending) -> Dict[str, object]:
    fields: Dict[str, object] = {"kind": type(ending).__name__, "described": endings.describe(ending)}
    for name, value in vars(ending).items():
        fields[name] = value.name if isinstance(value, Enum) else value
    return fields


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description="Drives a console program and prints what it showed at each "
                                                 "wait, its writes and its ending, as JSON.")
    parser.add_argument("--terminal", action="store_true", help="a pseudo-terminal, not pipes")
    parser.add_argument("--keys", dest="steps", action="append", default=[], type=lambda s: Step(
        s.encode("utf-8").decode("unicode_escape").encode("latin-1")), help="keys typed at the next wait (\\n ...)")
    parser.add_argument("--end-input", dest="steps", action="append_const", const=END_INPUT,
                        help="the input ended at the next wait")
    parser.add_argument("--count-writes", action="store_true", help="no input; count the writes to the output")
    parser.add_argument("--time-limit", type=float, default=30.0)
    parser.add_argument("--no-sandbox", action="store_true", help="run it plainly, as this user")
    parser.add_argument("--read-only", type=Path, action="append", default=[],
                        help="a folder bound read-only in the sandbox (the program's own folder always is)")
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    command = args.program[1:] if args.program[:1] == ["--"] else args.program
    if not command:
        parser.error("no program given")
    scratch: Optional[tempfile.TemporaryDirectory[str]] = None
    if not args.no_sandbox:
        program = Path(shutil.which(command[0]) or command[0]).resolve()
        read_only = [program.parent, *(p.resolve() for p in args.read_only)]
        problem = sandbox.unavailable(read_only)
        if problem:
            print(f"console: {problem}", file=sys.stderr)
            return 2
        scratch = tempfile.TemporaryDirectory(prefix="console-")
        box = sandbox.Box(writable=sandbox.writable_folder(Path(scratch.name)), read_only=read_only)
        command = sandbox.wrap([str(program), *command[1:]], box)
    try:
        sandboxed = scratch is not None
        if args.count_writes:
            counted = count_writes(command, time_limit=args.time_limit, sandboxed=sandboxed)
            report: Dict[str, object] = {"records": [_text(r) for r in counted.records], "err": _text(counted.err),
                                         "ending": _ending_json(counted.ending), "seconds": counted.seconds}
        else:
            run = drive(command, Medium.TERMINAL if args.terminal else Medium.PIPES, args.steps,
                        time_limit=args.time_limit, sandboxed=sandboxed)
            report = {"waits": [{"shown": _text(w.shown), "writes": w.writes, "answered": w.answered}
                                for w in run.waits],
                      "rest": _text(run.rest), "err": _text(run.err), "ending": _ending_json(run.ending),
                      "seconds": run.seconds}
    finally:
        if scratch is not None:
            scratch.cleanup()
    print(json.dumps(report, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
