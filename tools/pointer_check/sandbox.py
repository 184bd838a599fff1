"""Running a command contained, for code that the check's user did not write.

Three containments, as a typed value (`Containment`), chosen once per
process by `containment()`: bubblewrap's namespaces with the launcher
inside (NAMESPACES), the launcher alone where bwrap cannot make namespaces
(LAUNCHER: a grading container whose root has no CAP_SYS_ADMIN and whose
seccomp profile refuses new namespaces; run by root only), and none
(NONE: --no-sandbox, the check's own user, which keeps every limit and the
filter where the launcher is built). Each run's `runs.Completed` says which
one it had.

The launcher (kit/launcher/sandbox_init.cpp, built by the kit: kit.txt's
`launcher`; `use_launcher(path)` turns it on for this process) is the first
process of every run. It exists beside bwrap because neither bwrap nor
util-linux can do here what it does: bwrap reports a program killed by
signal N as exit status 128 + N (so `exit 139` and SIGSEGV look alike),
sets no resource limits, has no seccomp filter of its own making (only a
precompiled one passed in), and needs namespaces; prlimit and setpriv set
limits and users but neither waits for the program as a subreaper, nor
writes its real wait status and peak memory (ru_maxrss of the program
itself, not of anything the check forked) to a descriptor the program does
not inherit, nor kills what it left. So it: sets the limits below (CPU,
address space, tasks, file size, open files, no core files); run as root,
becomes the run's user for good (setresuid/setresgid, no supplementary
groups, no capability in any set, PR_SET_NO_NEW_PRIVS); installs a seccomp
filter (Debian's libseccomp: no ptrace, process_vm_readv/writev, unshare,
setns, clone with namespace flags, mount and its kin, pivot_root, keyctl,
bpf, perf_event_open, userfaultfd, module loading; clone3 answers ENOSYS, so
the C library falls back to clone, whose flags the filter reads); then
starts the program, waits for it, writes "exited N" or "signalled N" with
its peak memory, and kills whatever else is left below it. Without a
launcher (a tool that builds no kit), `wrap` uses setpriv and prlimit as
before, and a program killed by signal N shows as bwrap's 128 + N.

With namespaces, inside the sandbox:

- the system is read-only and partial: /usr, the /bin, /sbin, /lib* links
  or folders beside it, and from /etc only what the dynamic loader and the
  compilers' alternatives need (ld.so.cache, ld.so.conf*, alternatives);
  no /root, no /etc/hostname or /etc/passwd, and no /home but the box's
  own folders there;
- /dev is a minimal one (null, zero, full, random, urandom, tty: the
  host's, bound, or made alike), in which a run can make nothing (no
  /dev/shm, no pseudo-terminals); /proc is the sandbox's own; /tmp is a
  fresh private tmpfs of `Limits.disk_bytes` (bwrap's --size), and HOME and
  TMPDIR are /tmp; bwrap's own root, a tmpfs, is made read-only once the
  box is set up (run as an ordinary user, the run's user would own it,
  and could fill it beyond its disk's limit, as bwrap's own /dev);
- with the launcher, a box whose folders all lie in /home or /tmp (every
  box of the check's runs and compiles) has a root of its own, made once
  beside the launcher (`_root_for`): the /etc copies, the launcher as
  /init, the links, the folders its mounts cover and, run by root on a
  file system that allows them, the devices of /dev, bound as one mount
  and /dev as a second (one per device without them), not the dozen of
  bwrap's own root (a tmpfs, each /etc entry, the launcher, and /dev's
  tmpfs, devices and pseudo-terminals): a mount is made under one lock of
  the kernel's for the whole machine, so that boxes started at once wait
  for each other's;
- one folder is writable (`Box.writable`, bound at its own path); the
  paths in `Box.read_only` are bound read-only at their own paths; nothing
  else of the host's files is there;
- no network (its own network namespace, with no interface up), its own
  PID, IPC, UTS and cgroup namespaces (and a user namespace when not run
  by root, in which no further one may be made: --disable-userns): when
  the command ends, the kernel kills whatever it started (nothing outlives
  the sandbox), and a kill of the process that `wrap` starts ends the
  whole sandbox too (`--die-with-parent`); a new session, so no terminal
  is shared;
- the environment is PATH=/usr/bin:/bin, LANG=C.UTF-8, HOME=/tmp,
  TMPDIR=/tmp and `Box.env`, nothing else;
- run as root, the command runs as an unprivileged user that no account
  has, with no capabilities: the writable folder's own (a uid from
  1900000000 up, so `Box.writable` must belong to that user: make it with
  `writable_folder()`), or, for a box with `fresh=True`, one of RUN_IDS
  that the runner holds for that run alone (`RunUser`: no two live runs,
  of this check or another, share one), so that each run's tasks are
  counted apart. Every bound path must itself be readable by that user;
  the folders above it need not be (the sandbox makes its own).

A box per run (`Box.fresh`): the runner makes a fresh, empty folder inside
`Box.writable` for each run, owned by the run's user, hands it to the
caller's `collect` after the run and removes it whatever the run left
there (`remove_tree`: no link followed, every mode set right, however
deep). While a run goes on, the runner watches it from outside through
/proc: the CPU time of all its processes together (`Limits.run_cpu_seconds`)
and the disk of its folder and /tmp together (`Limits.disk_bytes`); past
either, it is stopped (OverLimit of the CPU, "N s for the whole run", or of
the disk). CPU time of processes that end unwaited-for between two looks
(every 0.1 s) is not counted; each is still under the per-process limit.

With the launcher alone (LAUNCHER), each run still gets a user of its own
(the writable folder's, or one of RUN_IDS for a fresh box), every limit,
the seccomp filter, a session of its own killed whole, nothing left after
it (the launcher kills what its program left, and the runner then kills
every process of the run's user and removes its files from SHARED_TMP: the
user is the run's alone), and its own writable folder. There are no
namespaces: the run sees the machine's files as that user may, so the
check's own (its source, the kit, the results, other students' folders)
are closed to it by modes: `seal(paths)` takes every right of other users
from them (and sets the check's umask to 077), and each run opens what its
box needs (`open_for`: its read-only paths readable, the folders above
them passable). Paths are the host's: `Box.writable_at` and `Box.mounts`
are found where the host has them (`inside_paths`), the command line, the
environment and the working folder are translated, and the runner puts the
inside paths back in what the run printed. /tmp, /var/tmp and /dev/shm are
the machine's, shared: the disk figure counts the run's user's files there.
The network is the machine's.

Run as an ordinary user, bwrap's user namespace is made for each run, so
the kernel counts each run's tasks apart (a process limit per run); the
run's user is the check's own inside it, which the namespaces keep from
the check's files and processes. Without a sandbox (NONE) nothing
isolates the run from the check's user: its files, processes and network
are the run's; the kernel counts the run's tasks with all of that user's
(the launcher gives room for every concurrent run), and the runner stops a
run whose own tasks pass its limit; the disk figure is its folder's alone.

ptrace is refused to every contained program (the filter): gdb started by
`wrap` with the launcher cannot run its program; the step-through tool,
which builds no kit, runs gdb without one, under setpriv and prlimit, with
`DEBUGGER_LIMITS` (gdb does not start in 512 MiB of address space; the
limits apply to gdb and to the program it runs alike).

Use:

    from pointer_check import sandbox
    sandbox.use_launcher(Path(kit["launcher"]))  # after the kit is built
    problem = sandbox.unavailable([kit_folder])  # None, or one line: why, and the fix
                                                 # (the paths: those to bind, tried too)
    kind = sandbox.containment([kit_folder])     # which containment runs get
    box = sandbox.Box(writable=sandbox.writable_folder(scratch),
                      read_only=(kit_folder, project / "src"),
                      env={"NAME": "value"}, limits=sandbox.Limits(cpu_seconds=20), fresh=True)
    argv = sandbox.wrap(["./demo"], box)
    proc = subprocess.Popen(argv, **sandbox.popen_options(), stdout=..., ...)

`wrap` returns the command line to start, without starting it (with
`status_fd`, the launcher writes the program's status there: pass it on
with pass_fds); `popen_options()` the keyword arguments that
subprocess.Popen needs with it (a session of its own, so that killing the
process group ends the sandbox). The pointer check's own runner,
`runs.Runner.run(argv, box=box)`, adds the status descriptor, a fresh
folder and user for a fresh box, the watchers, a time limit, an output
limit and the stop on the check's own end. A limit that trips shows as:
SIGXCPU (CPU time of a process), SIGXFSZ (file size), a failed allocation
(memory), a failed fork (processes), ENOSPC in /tmp; the runner names the
CPU time of the whole run and the disk."""
import enum
import errno
import functools
import hashlib
import os
import random
import secrets
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Set, Tuple

MIB = 1024 * 1024
# The folders of the system beside /usr: links into it on a merged /usr.
SYSTEM_ROOTS = ("bin", "sbin", "lib", "lib64", "lib32", "libx32")
ETC = ("ld.so.cache", "ld.so.conf", "ld.so.conf.d", "alternatives")
SANDBOX_IDS = (1_900_000_000, 100_000_000)  # run by root: the first id and how many, for sandboxes' users
RUN_IDS = (1_800_000_000, 100_000_000)  # run by root: the pool of users for fresh boxes, one per live run
# Where runs that share the machine's files (the launcher alone) may write
# besides their own folder: watched and emptied of the run's files.
SHARED_TMP = ("/tmp", "/var/tmp", "/dev/shm")
PATH = "/usr/bin:/bin"
PROBE_SECONDS = 20
# The probe's command: every path given can be read (and a folder entered).
READABLE = 'for p; do [ -r "$p" ] && { [ ! -d "$p" ] || [ -x "$p" ]; } || { echo "cannot read $p" >&2; exit 3; }; done'


class Containment(enum.Enum):
    """How a run was contained."""
    NAMESPACES = "bubblewrap's namespaces, with the launcher inside"
    LAUNCHER = "the launcher alone: a user of its own, every limit and the seccomp filter, no namespaces"
    NONE = "none: the check's own user, with every limit and the seccomp filter where the launcher is built"


@dataclass(frozen=True)
class Limits:
    """Resource limits of one sandbox, each applied to every process in it
    (`processes`, `run_cpu_seconds` and `disk_bytes` to them all together)."""
    cpu_seconds: int = 60  # CPU time per process
    memory_bytes: int = 512 * MIB  # address space per process
    processes: int = 32  # tasks (processes and threads) in the sandbox at once
    file_bytes: int = 64 * MIB  # the largest file a process may write
    open_files: int = 256
    run_cpu_seconds: int = 60  # CPU time of all the run's processes together, watched from outside
    disk_bytes: int = 128 * MIB  # the writable folder and /tmp together; also the size of the private /tmp

    def prlimit(self) -> List[str]:
        return ["prlimit", f"--cpu={self.cpu_seconds}:{self.cpu_seconds + 1}", f"--as={self.memory_bytes}",
                f"--nproc={self.processes}", f"--fsize={self.file_bytes}", f"--nofile={self.open_files}",
                "--core=0", "--"]

    def launcher(self, status_fd: Optional[int], processes: Optional[int] = None) -> List[str]:
        """The launcher's options for these limits (`processes` in place of
        the limit's own, where runs share one user's count)."""
        status = [f"--status-fd={status_fd}"] if status_fd is not None else []
        return [*status, f"--cpu={self.cpu_seconds}", f"--as={self.memory_bytes}",
                f"--nproc={processes or self.processes}", f"--fsize={self.file_bytes}",
                f"--nofile={self.open_files}", "--umask=022"]


# A student's program, and a compiler at work on a student's header: one
# compile or link of one of its programs. This project's own header's
# compiles (tools/pointer_check/measure_compile.py, g++ and clang++, C++17 to
# C++23) take at most 2 CPU-s and 136 MiB resident; clang++ needs 320 MiB of
# address space, g++ 192 MiB. So a compile has about five times that: 10 s
# of CPU for the whole run, watched from outside, so that it trips first and
# the verdict names it (a process's own limit, a little above, kills the
# compiler proper, whose driver then merely fails), and 768 MiB of address
# space per process.
# A run of a student's program: every run of a correct header (this
# project's and the corpus's) passes with 1 s of CPU for the whole run, so
# 10 s stops a program that spins long before the time limit, and the
# verdict names it; a process's own limit, a little above, is the backstop.
PROGRAM_LIMITS = Limits(cpu_seconds=12, run_cpu_seconds=10)
COMPILE_LIMITS = Limits(cpu_seconds=12, memory_bytes=768 * MIB, run_cpu_seconds=10, disk_bytes=256 * MIB)
# A whole CMake build, configure included (the step-through tool's).
BUILD_LIMITS = Limits(cpu_seconds=120, memory_bytes=2048 * MIB, run_cpu_seconds=120, disk_bytes=256 * MIB)
DEBUGGER_LIMITS = Limits(memory_bytes=1024 * MIB)


@dataclass(frozen=True)
class Mount:
    """A folder or file of the host's, there read-only at another path."""
    host: Path
    inside: str


@dataclass(frozen=True)
class Box:
    writable: Path  # the one folder it may write; the working folder unless `cwd` says otherwise
    read_only: Sequence[Path] = ()  # also there, read-only, each at its own path
    env: Mapping[str, str] = field(default_factory=dict)
    limits: Limits = PROGRAM_LIMITS
    cwd: Optional[Path] = None  # a path inside
    # Where the writable folder is inside (None: at its own path); it is
    # then also HOME, as an ordinary user's home folder is.
    writable_at: Optional[str] = None
    mounts: Sequence[Mount] = ()  # bound after the writable folder, so they may lie inside it
    # A fresh, empty folder for each run in place of `writable`, made inside
    # it by the runner and removed after the run, run by root as a user of
    # its own (from RUN_IDS) that no other live run has.
    fresh: bool = False

    @property
    def home(self) -> str:
        return self.writable_at or "/tmp"


def _sandbox_ids(writable: Path) -> Optional[Tuple[int, int]]:
    """(uid, gid) to run as, or None to stay who we are. Run by root, each
    writable folder has a user of its own, whom no account names: its
    processes are counted apart from every other sandbox's (the limit on
    processes is one per user), and none can signal or read another's."""
    if os.geteuid() != 0:
        return None
    uid = SANDBOX_IDS[0] + zlib.crc32(os.path.abspath(writable).encode()) % SANDBOX_IDS[1]
    return uid, uid


def folder_user(writable: Path) -> Optional[int]:
    """Run by root: the user of a writable folder's sandboxes; else None."""
    ids = _sandbox_ids(writable)
    return ids[0] if ids else None


class RunUser:
    """Run by root: a user id from RUN_IDS held for one live run, by this
    process alone (an abstract socket of that name is bound while it is
    held, so two checks on one machine never share one; the kernel lets go
    of it if the check dies). `release()` gives it back."""

    def __init__(self) -> None:
        self.uid = 0
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        start = random.randrange(RUN_IDS[1])
        for step in range(RUN_IDS[1]):
            uid = RUN_IDS[0] + (start + step) % RUN_IDS[1]
            try:
                self._sock.bind(f"\0pointer-check-run-user-{uid}")
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise
                continue
            self.uid = uid
            return
        raise OSError(errno.EAGAIN, "no user id of the run pool is free")

    def release(self) -> None:
        self._sock.close()


def popen_options() -> Dict[str, Any]:
    """What subprocess.Popen needs beside `wrap`'s command line. (The user
    is changed by `wrap`'s command line itself, by the launcher or setpriv:
    a Popen that changes it cannot use vfork, and forking a large check
    costs more than the whole sandbox.)"""
    return {"start_new_session": True}


def writable_folder(path: Path) -> Path:
    """Makes `path` (and its parents) if missing and gives it to the user
    the sandbox runs as; returns it."""
    path.mkdir(parents=True, exist_ok=True)
    ids = _sandbox_ids(path)
    if ids:
        os.chown(path, *ids)
    return path


_launcher: Optional[Path] = None
_closed: Tuple[Path, ...] = ()  # sealed before the first run with the launcher alone
_sealed = False
_alone = False  # whether the launcher may contain runs by itself (use_launcher)


def use_launcher(path: Optional[Path], closed: Sequence[Path] = (), alone: bool = False) -> None:
    """Runs every contained run under this launcher (the kit's
    sandbox_init, kit.txt's `launcher`) from now on; None: none. `alone`:
    where bwrap cannot make namespaces, the launcher may contain the runs
    by itself, which seals (`seal`) `closed` (the check's source, build
    folder, results) before the first run, changing the modes of those
    files: only in a machine that is thrown away after the check (a grading
    platform's container), never on an instructor's own."""
    global _launcher, _closed, _sealed, _alone
    _launcher = Path(os.path.abspath(path)) if path else None
    _closed, _sealed, _alone = tuple(closed), False, alone
    _problems.clear()
    _kinds.clear()
    with _root_lock:
        _roots.clear()  # a root holds a copy of the launcher


def launcher() -> Optional[Path]:
    return _launcher


@functools.lru_cache(maxsize=None)
def _bwrap() -> str:
    """bwrap's path, looked up once: every contained run starts it."""
    return shutil.which("bwrap") or "bwrap"


# The devices of a box's /dev (name, major, minor), as bwrap's own /dev has
# them, and its links into /proc.
DEVICES = (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8), ("urandom", 1, 9), ("tty", 5, 0))
DEVICE_LINKS = (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"), ("stdout", "/proc/self/fd/1"),
                ("stderr", "/proc/self/fd/2"))


@dataclass(frozen=True)
class _Root:
    """A folder that a box has as its root, read-only."""
    path: Path
    devices: bool  # its dev/ holds DEVICES, bound as /dev (else the host's are bound on its files there)


_root_lock = threading.Lock()
_roots: Dict[Tuple[Path, Tuple[Tuple[str, bool], ...]], Optional[_Root]] = {}


def _root_points(box: Box) -> Optional[Tuple[Tuple[str, bool], ...]]:
    """The paths under /home where `box` binds its folders (each with
    whether it is a folder), which a root made for it must hold. None, and
    bwrap's root is made for the box, where it binds a path of the host's
    at that path (`Box.read_only`, or its writable folder outside /tmp: a
    fresh box's differs from run to run), binds a path elsewhere than in
    /home or /tmp, or works in a folder that none of its mounts covers."""
    if box.read_only or (box.writable_at is None and not str(box.writable).startswith("/tmp/")):
        return None
    points = [(box.writable_at or str(box.writable), True), *((m.inside, m.host.is_dir()) for m in box.mounts)]
    covered = box.cwd is None or any(str(box.cwd) == p or str(box.cwd).startswith(p + "/") for p, _ in points)
    if not covered or not all(p.startswith(("/home/", "/tmp/")) for p, _ in points):
        return None
    return tuple(sorted(p for p in points if p[0].startswith("/home/")))


def _root_for(box: Box) -> Optional[_Root]:
    """With a launcher, the root folder of a box shaped as `box`: /etc's
    ETC entries copied, the launcher as /init, the system's links and the
    folders that its mounts cover, and run by root where the file system
    allows it, the devices of /dev; made beside the launcher by the first
    process that needs it, named for its content, kept for the next ones,
    as the kit is (why: the module's notes above). None
    without a launcher (a tool that builds no kit), for a box that binds
    paths elsewhere, or where the launcher's folder cannot be written to.
    Roots made for an earlier launcher or /etc stay, as the check's own
    files in its build folder, until it is removed."""
    points = _root_points(box)
    if _launcher is None or points is None:
        return None
    key = (_launcher, points)
    with _root_lock:
        if key not in _roots:
            try:
                _roots[key] = _make_root(_launcher, points)
            except OSError:  # a kit that cannot be written to: bwrap's root
                _roots[key] = None
        return _roots[key]


def _etc_entries() -> Iterator[Tuple[str, str, bytes]]:
    """(path under /etc, kind, content or link target) of each ETC entry."""
    for name in ETC:
        top = Path("/etc") / name
        for path in [top, *(sorted(top.rglob("*")) if top.is_dir() and not top.is_symlink() else [])]:
            relative = str(path.relative_to("/etc"))
            if path.is_symlink():
                yield relative, "link", os.fsencode(os.readlink(path))
            elif path.is_dir():
                yield relative, "folder", b""
            elif path.is_file():
                yield relative, "file", path.read_bytes()


def _devices_allowed(beside: Path) -> bool:
    """Whether devices made in `beside` may be opened: run by root, on a
    file system that allows them, where making one is not refused."""
    if os.geteuid() != 0 or os.statvfs(beside).f_flag & os.ST_NODEV:
        return False
    trial = Path(tempfile.mkdtemp(prefix=".devices-", dir=beside))
    try:
        os.mknod(trial / "null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.close(os.open(trial / "null", os.O_WRONLY))
        return True
    except OSError:
        return False
    finally:
        shutil.rmtree(trial, ignore_errors=True)


def _root_entries(launcher: bytes, points: Sequence[Tuple[str, bool]], devices: bool
                  ) -> Iterator[Tuple[str, str, bytes]]:
    """(path, kind, content) of each entry of a box's root, parents first:
    `devices`, whether DEVICES are made in its dev/, or only files there
    for the host's to be bound on. There is no /dev/shm, /dev/pts or
    /dev/ptmx: a run has no shared memory or terminal of its own to make."""
    for name in ("usr", "proc", "tmp", "dev", "etc", "home"):
        yield name, "folder", b""
    for name in SYSTEM_ROOTS:
        path = Path("/") / name
        if path.is_symlink():
            yield name, "link", os.fsencode(os.readlink(path))
        elif path.is_dir():  # bound over it
            yield name, "folder", b""
    for relative, kind, content in _etc_entries():
        yield f"etc/{relative}", kind, content
    yield INIT.lstrip("/"), "program", launcher
    for name, major, minor in DEVICES:
        yield (f"dev/{name}", "device", f"{major} {minor}".encode()) if devices else (f"dev/{name}", "file", b"")
    for name, target in DEVICE_LINKS:
        yield f"dev/{name}", "link", target.encode()
    made = {"home"}
    for point, folder in points:
        parts = point.strip("/").split("/")
        for depth in range(2, len(parts) + 1):
            relative = "/".join(parts[:depth])
            if relative not in made:
                made.add(relative)
                yield relative, "folder" if folder or depth < len(parts) else "file", b""


def _make_root(launcher: Path, points: Sequence[Tuple[str, bool]]) -> _Root:
    """The root, found made (with devices first, run by root) or made."""
    beside, program = launcher.parent, launcher.read_bytes()

    def named(devices: bool) -> Tuple[Path, List[Tuple[str, str, bytes]]]:
        entries = list(_root_entries(program, points, devices))
        return beside / f"root-{hashlib.sha256(repr(entries).encode()).hexdigest()[:16]}", entries

    for devices in ([True] if os.geteuid() == 0 else []) + [False]:
        root, entries = named(devices)
        if root.is_dir():
            return _Root(root, devices)
    devices = _devices_allowed(beside)
    root, entries = named(devices)
    made = Path(tempfile.mkdtemp(prefix=".root-", dir=beside))
    try:
        for relative, kind, content in entries:
            path = made / relative
            if kind == "link":
                os.symlink(os.fsdecode(content), path)
            elif kind == "folder":
                path.mkdir(mode=0o755)
                os.chmod(path, 0o755)  # the check's umask may be 077
            elif kind == "device":
                major, minor = map(int, content.split())
                os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
                os.chmod(path, 0o666)
            else:
                path.write_bytes(content)
                os.chmod(path, 0o755 if kind == "program" else 0o644)
        os.chmod(made, 0o755)
        os.rename(made, root)
    except OSError:
        if not root.is_dir():  # not made by another process meanwhile
            raise
    finally:
        shutil.rmtree(made, ignore_errors=True)
    return _Root(root, devices)


@functools.lru_cache(maxsize=None)
def _system(tmp_bytes: int, root: Optional[_Root] = None) -> Tuple[str, ...]:
    """The system's folders, as bwrap binds them (looked at once): on
    bwrap's own root, or on `root` (whose links and folders are there)."""
    args = ["--ro-bind", "/usr", "/usr"]
    for name in SYSTEM_ROOTS:
        path = Path("/") / name
        if path.is_symlink() and root is None:
            args += ["--symlink", os.readlink(path), str(path)]
        elif path.is_dir() and not path.is_symlink():
            args += ["--ro-bind", str(path), str(path)]
    if root is not None:
        args = ["--ro-bind", str(root.path), "/", *args]
    # /dev: the root's own devices, or the host's bound one by one (on the
    # root's files, or in a folder of bwrap's root). Not bwrap's --dev: its
    # tmpfs belongs to the run's user where bwrap makes a user namespace,
    # and that user could fill it, beyond its disk's limit.
    hosts = [arg for name, _, _ in DEVICES for arg in ("--dev-bind-try", f"/dev/{name}", f"/dev/{name}")]
    if root is None:
        links = [arg for name, target in DEVICE_LINKS for arg in ("--symlink", target, f"/dev/{name}")]
        dev = ["--perms", "0755", "--dir", "/dev", *hosts, *links]
    else:
        dev = ["--dev-bind", str(root.path / "dev"), "/dev"] if root.devices else hosts
    return (*args, *dev, "--proc", "/proc", "--perms", "1777", "--size", str(tmp_bytes), "--tmpfs", "/tmp")


def _folders_above(paths: Sequence[Path]) -> List[str]:
    """The folders above `paths` that the sandbox makes itself, outermost
    first, each open to all (0755): a path is then reachable inside
    whatever the modes of the host's folders above it (a clone in a folder
    that `mktemp -d` made, say, which only its owner may enter)."""
    bound = [os.path.abspath(p) for p in paths]
    roots = bound + ["/" + name for name in ("usr", "dev", "proc", *SYSTEM_ROOTS)]
    above: List[str] = []
    for path in bound:
        parts = path.split("/")
        for folder in ("/".join(parts[:i]) for i in range(2, len(parts))):  # outermost first, "/" and path not
            inside = any(folder == r or folder.startswith(r + "/") for r in roots)
            if not inside and folder != "/tmp" and folder not in above:
                above.append(folder)
    return [arg for folder in above for arg in ("--perms", "0755", "--dir", folder)]


def _environment(box: Box) -> Dict[str, str]:
    login = {"USER": "user", "LOGNAME": "user"} if box.writable_at else {"TMPDIR": "/tmp"}
    return {"PATH": PATH, "LANG": "C.UTF-8", "HOME": box.home, **login, **box.env}


INIT = "/init"  # where the launcher is inside a sandbox with namespaces


def wrap(argv: Sequence[str], box: Box, status_fd: Optional[int] = None, user: Optional[int] = None) -> List[str]:
    """The command line that runs `argv` in `box`, as `containment()` says
    it can be. `status_fd`: the descriptor the launcher writes the
    program's status to (the caller passes it on); `user`: run by root,
    the uid (and gid) to run as in place of the writable folder's own.

    With namespaces, run by root, bwrap makes them with root's rights (so
    it reaches every bound path, but makes no user namespace) and the
    launcher (or, without one, setpriv) then becomes the sandbox's user for
    good, with no capabilities; run by anyone else, bwrap makes a user
    namespace as well (and no further one may be made inside), and
    everything runs as that user. With the launcher alone, the paths inside
    are the host's (`inside_paths` tells how they map)."""
    if containment() is Containment.LAUNCHER:
        return _launcher_alone(argv, box, status_fd, user)
    return _namespaces(argv, box, status_fd, user)


def _namespaces(argv: Sequence[str], box: Box, status_fd: Optional[int], user: Optional[int]) -> List[str]:
    bwrap = _bwrap()
    ids = (user, user) if user is not None else _sandbox_ids(box.writable)
    if ids:
        namespaces = ["--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts", "--unshare-cgroup-try"]
        if _launcher:
            inner = [INIT, *box.limits.launcher(status_fd), f"--uid={ids[0]}", f"--gid={ids[1]}", f"--name={INIT}",
                     "--"]
        else:
            inner = ["setpriv", f"--reuid={ids[0]}", f"--regid={ids[1]}", "--clear-groups", "--inh-caps=-all",
                     "--bounding-set=-all", "--no-new-privs", "--", *box.limits.prlimit()]
    else:
        namespaces = ["--unshare-all", "--unshare-user", "--disable-userns"]
        inner = [INIT, *box.limits.launcher(status_fd), f"--name={INIT}", "--"] if _launcher else \
            box.limits.prlimit()
    if _launcher:
        # The launcher is the sandbox's first process, at the path and under
        # the name an ordinary container's first process has: nothing of the
        # check's shows above the program.
        namespaces.append("--as-pid-1")
    writable_at = box.writable_at or str(box.writable)
    root = _root_for(box)
    paths = [*box.read_only, Path(writable_at), *(Path(m.inside) for m in box.mounts), *([box.cwd] if box.cwd else [])]
    if root:  # it has every folder the box needs, but those in /tmp
        paths = [path for path in paths if str(path).startswith("/tmp/")]
    else:  # /etc's entries are bound one by one: /etc is made open to all, whatever the check's umask
        paths = [*(Path("/etc") / name for name in ETC), *paths]
    # The machine's own name: nothing tells the sandbox from an ordinary run.
    args = [bwrap, *namespaces, "--die-with-parent", "--new-session", "--hostname", socket.gethostname(),
            *_system(box.limits.disk_bytes, root), *_folders_above(paths)]
    if root is None:
        args += [arg for name in ETC for arg in ("--ro-bind-try", f"/etc/{name}", f"/etc/{name}")]
    for path in box.read_only:
        args += ["--ro-bind", str(path), str(path)]
    if _launcher and not root:
        args += ["--ro-bind", str(_launcher), INIT]
    args += ["--bind", str(box.writable), writable_at]
    for mount in box.mounts:
        args += ["--ro-bind", str(mount.host), mount.inside]
    if root is None:  # bwrap's root is a tmpfs, the run's user's where bwrap makes a user namespace
        args += ["--remount-ro", "/"]
    args += ["--chdir", str(box.cwd or writable_at), "--clearenv"]
    for name, value in _environment(box).items():
        args += ["--setenv", name, value]
    return args + ["--", *inner, *argv]


def inside_paths(box: Box) -> List[Tuple[str, str]]:
    """(a path inside the box, the host's path there), longest first: with
    the launcher alone, where a run finds what a sandbox would bind."""
    pairs = [(box.writable_at or str(box.writable), str(box.writable))]
    pairs += [(m.inside, str(m.host)) for m in box.mounts]
    return sorted(pairs, key=lambda p: len(p[0]), reverse=True)


def _translated(text: str, pairs: Sequence[Tuple[str, str]]) -> str:
    """`text` (an argument, a variable's value) with a path inside the box
    that starts it, or that follows '=', ':' or a one-letter option (-I,
    -L, -o), put as the host has it."""
    starts = [0] + [i + 1 for i, c in enumerate(text) if c in "=:"]
    if len(text) > 2 and text[0] == "-" and text[1].isalpha():
        starts.append(2)
    for start in sorted(starts, reverse=True):
        for inside, host in pairs:
            end = start + len(inside)
            if text.startswith(inside, start) and (end == len(text) or text[end] == "/"):
                text = text[:start] + host + text[end:]
                break
    return text


def _launcher_alone(argv: Sequence[str], box: Box, status_fd: Optional[int], user: Optional[int]) -> List[str]:
    assert _launcher is not None
    ids = (user, user) if user is not None else _sandbox_ids(box.writable)
    assert ids is not None, "the launcher alone contains runs of root's only"
    pairs = inside_paths(box)
    env = [f"{name}={_translated(value, pairs)}" for name, value in _environment(box).items()]
    cwd = _translated(str(box.cwd or box.writable_at or box.writable), pairs)
    return ["/usr/bin/env", "-i", *env, str(_launcher), *box.limits.launcher(status_fd), f"--uid={ids[0]}",
            f"--gid={ids[1]}", f"--chdir={cwd}", "--", *(_translated(a, pairs) for a in argv)]


def limited(argv: Sequence[str], limits: Limits, status_fd: Optional[int], processes: int) -> List[str]:
    """Without a sandbox (--no-sandbox): `argv` under the launcher with
    every limit and the seccomp filter, as the check's own user (`processes`
    tasks on top of that user's own, as runs share its count); `argv` as it
    is where no launcher was built."""
    if not _launcher:
        return list(argv)
    return [str(_launcher), *limits.launcher(status_fd, processes), "--", *argv]


# What the runs that share the machine's files may reach: the folders made
# passable and the paths made readable to other users, once each.
_opened: Set[Tuple[str, bool]] = set()
_opened_lock = threading.Lock()


def seal(closed: Sequence[Path]) -> None:
    """For the launcher alone, where the runs' users share the machine's
    files: makes every file and folder in `closed` (the check's source, its
    build folder and results: what no run may read) unreadable and
    unwritable to other users, and what this process makes from now on
    too (umask 077). Each run then opens what its box needs (`open_for`)."""
    os.umask(0o077)
    for top in closed:
        for folder, dirs, files in os.walk(top):
            for name in [*dirs, *files, ""]:
                path = os.path.join(folder, name) if name else folder
                st = os.lstat(path)
                if not stat.S_ISLNK(st.st_mode) and st.st_mode & 0o007:
                    os.chmod(path, stat.S_IMODE(st.st_mode) & ~0o007)
    with _opened_lock:
        _opened.clear()


_seal_lock = threading.Lock()


def seal_once() -> None:
    """`seal` of the paths that `use_launcher` was given, the first time;
    every caller waits until it is done (a box opened meanwhile would be
    sealed again)."""
    global _sealed
    with _seal_lock:
        if not _sealed:
            seal(_closed)
            _sealed = True


def _passable(path: Path) -> None:
    """The folders above `path` may be entered (not read) by others."""
    for folder in reversed(Path(os.path.abspath(path)).parents):
        st = os.stat(folder)
        if not st.st_mode & stat.S_IXOTH:
            os.chmod(folder, stat.S_IMODE(st.st_mode) | stat.S_IXOTH)


def open_for(box: Box) -> None:
    """For the launcher alone: the box's read-only paths readable by other
    users (files o+r, folders o+rx), the folders above them and above its
    writable folder passable; each path once."""
    needed = [*box.read_only, *(m.host for m in box.mounts)]
    with _opened_lock:
        for path in [*needed, box.writable]:
            # A folder made only passable (a box's writable one) is opened
            # all the same when another box reads it (the programs built there).
            key = (os.path.abspath(path), path in needed)
            if key in _opened:
                continue
            _passable(path)
            if path in needed:
                for folder, dirs, files in os.walk(path):
                    for name in [*dirs, *files, ""]:
                        p = os.path.join(folder, name) if name else folder
                        st = os.lstat(p)
                        if stat.S_ISLNK(st.st_mode):
                            continue
                        wanted = stat.S_IROTH | (stat.S_IXOTH if stat.S_ISDIR(st.st_mode) or st.st_mode & 0o100 else 0)
                        if st.st_mode & wanted != wanted:
                            os.chmod(p, stat.S_IMODE(st.st_mode) | wanted)
            _opened.add(key)


def _owned_in_shared(uid: int) -> Iterator[Tuple[str, os.stat_result]]:
    """The top-level entries of SHARED_TMP that belong to `uid`."""
    for top in SHARED_TMP:
        try:
            entries = list(os.scandir(top))
        except OSError:
            continue
        for entry in entries:
            try:
                st = entry.stat(follow_symlinks=False)
            except OSError:
                continue
            if st.st_uid == uid:
                yield entry.path, st


# The most entries that one look at a run's disk reads, and the deepest
# folder it goes into (one descriptor open for each level): a run that makes
# more, or deeper, is over its disk limit whatever the size.
DISK_ENTRIES = 100_000
DISK_DEPTH = 400


class _TooMany(Exception):
    pass


def _blocks(fd: int, depth: int, limit: int, count: List[int]) -> int:
    """The blocks below the open folder `fd`, in bytes, each folder opened
    by descriptor inside its parent and never through a link; past `limit`
    it stops."""
    total = 0
    with os.scandir(fd) as listing:
        entries = list(listing)  # its own descriptor closed before going deeper
    for entry in entries:
        count[0] += 1
        if count[0] > DISK_ENTRIES:
            raise _TooMany
        try:
            st = entry.stat(follow_symlinks=False)
        except OSError:
            continue
        total += st.st_blocks * 512
        if stat.S_ISDIR(st.st_mode):
            if depth >= DISK_DEPTH:
                raise _TooMany
            try:
                below = os.open(entry.name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            except OSError:
                continue
            try:
                total += _blocks(below, depth + 1, limit - total, count)
            finally:
                os.close(below)
        if total > limit:
            break
    return total


def disk_used(folder: Path, limit: int, inside: Optional[int] = None, user: Optional[int] = None) -> int:
    """Bytes that a run holds on disk: the blocks of everything in its
    writable `folder`, and of its /tmp: the sandbox's own, seen through the
    root of process `inside`, or, with the launcher alone, the entries of
    SHARED_TMP that belong to `user`. Folders are opened one inside the
    other by descriptor, never through a link, so that a run that swaps a
    folder for a link (to /proc, say) between two looks leads the walk
    nowhere. It stops counting past `limit`, and a tree of more than
    DISK_ENTRIES entries or DISK_DEPTH levels is taken for more than it."""
    total = 0
    tops = [str(folder)]
    if user is not None:
        for path, st in _owned_in_shared(user):
            total += st.st_blocks * 512
            if stat.S_ISDIR(st.st_mode):
                tops.append(path)
    elif inside is not None:
        # Only once the sandbox's own /tmp is there: before bwrap has made
        # its root, the process's /tmp is still the machine's.
        try:
            there = f"/proc/{inside}/root/tmp"
            fs = os.statvfs(there)
            if os.stat(there).st_dev != os.stat("/tmp").st_dev and fs.f_blocks * fs.f_frsize <= limit:
                total += (fs.f_blocks - fs.f_bfree) * fs.f_frsize
        except OSError:
            pass
    count = [0]
    for top in tops:
        if total > limit:
            break
        try:
            fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            total += _blocks(fd, 1, limit - total, count)
        except _TooMany:
            return limit + 1
        except OSError:
            continue
        finally:
            os.close(fd)
    return total


def remove_tree(path: Path) -> None:
    """Removes `path` and everything in it, as a run left it: no link is
    followed, every mode is set right first, and each folder found is moved
    up into `path` before it is emptied, so that no path grows long however
    deep the run nested its folders."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISDIR(st.st_mode):
        os.unlink(path)
        return
    os.chmod(path, 0o700)
    top = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    token = secrets.token_hex(8)
    moved = 0
    try:
        while True:
            names = os.listdir(top)
            if not names:
                break
            for name in names:
                if not stat.S_ISDIR(os.lstat(name, dir_fd=top).st_mode):
                    os.unlink(name, dir_fd=top)
                    continue
                os.chmod(name, 0o700, dir_fd=top)
                inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=top)
                try:
                    for child in os.listdir(inner):
                        if stat.S_ISDIR(os.lstat(child, dir_fd=inner).st_mode):
                            os.chmod(child, 0o700, dir_fd=inner)
                            moved += 1
                            os.rename(child, f".removed-{token}-{moved}", src_dir_fd=inner, dst_dir_fd=top)
                        else:
                            os.unlink(child, dir_fd=inner)
                finally:
                    os.close(inner)
                os.rmdir(name, dir_fd=top)
    finally:
        os.close(top)
    os.rmdir(path)


def clear_user(uid: int, wait: float = 30.0) -> bool:
    """For the launcher alone, run by root: kills every process of `uid`
    (a run's own user: the launcher becomes it and kills all it may signal)
    and removes that user's files from SHARED_TMP, even when the killing
    failed or took longer than `wait` seconds (on a busy machine the
    launcher's own start can take seconds). True once no process of it is
    left."""
    assert _launcher is not None
    try:
        killed = subprocess.run([str(_launcher), f"--uid={uid}", f"--gid={uid}", "--kill-all"],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=wait).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        killed = False
    for path, _ in list(_owned_in_shared(uid)):
        remove_tree(Path(path))
    return killed


_problems: Dict[Tuple[Path, ...], Optional[str]] = {}  # tried once per process
_kinds: Dict[Tuple[Path, ...], Containment] = {}


def containment(read_only: Sequence[Path] = ()) -> Containment:
    """Which containment runs get here, with `read_only` in their boxes:
    bwrap's namespaces where bwrap can make them; else, run by root with a
    launcher, the launcher alone; else none. Tried once, by making one."""
    key = tuple(read_only)
    if key not in _kinds:
        if _bwrap_problem(key) is None:
            _kinds[key] = Containment.NAMESPACES
        elif _launcher and _alone and os.geteuid() == 0 and _launcher_problem() is None:
            _kinds[key] = Containment.LAUNCHER
        else:
            _kinds[key] = Containment.NONE
    return _kinds[key]


def unavailable(read_only: Sequence[Path] = ()) -> Optional[str]:
    """None when runs can be contained here, with `read_only` in their
    boxes (`containment()` says how); else one line: why not, and the fix."""
    if containment(read_only) is not Containment.NONE:
        return None
    return _bwrap_problem(tuple(read_only))


def _bwrap_problem(read_only: Tuple[Path, ...]) -> Optional[str]:
    if read_only not in _problems:
        _problems[read_only] = _try(read_only)
    return _problems[read_only]


def _launcher_problem() -> Optional[str]:
    """None when the launcher alone runs a command as a run's user."""
    assert _launcher is not None
    with tempfile.TemporaryDirectory(prefix="sandbox-probe-") as scratch:
        user = RunUser()
        try:
            argv = [str(_launcher), *PROGRAM_LIMITS.launcher(None), f"--uid={user.uid}", f"--gid={user.uid}",
                    f"--chdir={scratch}", "--", "true"]
            os.chmod(scratch, 0o755)
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=PROBE_SECONDS,
                                  **popen_options())
        except subprocess.TimeoutExpired:
            return f"the launcher did not end within {PROBE_SECONDS} s"
        except OSError as e:
            return f"the launcher cannot be started: {e}"
        finally:
            user.release()
    return None if done.returncode == 0 else done.stderr.decode("utf-8", "replace").strip()[-200:]


def _try(read_only: Tuple[Path, ...]) -> Optional[str]:
    if not shutil.which("bwrap"):
        return ("the sandbox cannot be made: bwrap is not installed (apt-get install bubblewrap), "
                "or run with --no-sandbox")
    if not _launcher and (not shutil.which("prlimit") or not shutil.which("setpriv")):
        return ("the sandbox cannot be made: prlimit or setpriv is not installed (apt-get install util-linux), "
                "or run with --no-sandbox")
    with tempfile.TemporaryDirectory(prefix="sandbox-probe-") as scratch:
        box = Box(writable=writable_folder(Path(scratch)), read_only=read_only)
        try:
            probe = _namespaces(["sh", "-c", READABLE, "sh", *map(str, read_only)], box, None, None)
            done = subprocess.run(probe, stdin=subprocess.DEVNULL, capture_output=True, timeout=PROBE_SECONDS,
                                  **popen_options())
        except subprocess.TimeoutExpired:
            return f"the sandbox cannot be made: bwrap did not end within {PROBE_SECONDS} s; or run with --no-sandbox"
        except OSError as e:
            return f"the sandbox cannot be made: {e}; or run with --no-sandbox"
    if done.returncode == 0:
        return None
    said = done.stderr.decode("utf-8", "replace").strip().splitlines()
    why = said[-1][:200] if said else f"bwrap exited with status {done.returncode}"
    if read_only and _try(()) is None:
        user = "the sandbox's user" if os.geteuid() == 0 else "this user"
        return (f"the sandbox cannot be made ({why}): {user} must be able to read "
                f"{', '.join(map(str, read_only))} (chmod o+rx on each), or run with --no-sandbox")
    fix = ("allow unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1, "
           "user.max_user_namespaces > 0; in a container, one that permits them)")
    return f"the sandbox cannot be made ({why}): {fix}, or run with --no-sandbox"
