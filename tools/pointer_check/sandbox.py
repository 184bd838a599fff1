"""Running a command contained, for code that the check's user did not write.

The container is Debian's bubblewrap (`bwrap`), with Linux resource limits
set inside it by `prlimit` (util-linux). Inside the sandbox:

- the system is read-only and partial: /usr, the /bin, /sbin, /lib* links
  or folders beside it, and from /etc only what the dynamic loader and the
  compilers' alternatives need (ld.so.cache, ld.so.conf*, alternatives);
  no /home, no /root, no /etc/hostname or /etc/passwd;
- /dev is a minimal one of bwrap's own (null, zero, random, urandom, tty,
  pseudo-terminals), /proc is the sandbox's own, /tmp is a fresh private
  tmpfs, and HOME and TMPDIR are /tmp;
- one folder is writable (`Box.writable`, bound at its own path); the
  paths in `Box.read_only` are bound read-only at their own paths; nothing
  else of the host's files is there;
- no network (its own network namespace, with no interface up), its own
  PID, IPC, UTS and cgroup namespaces (and a user namespace when not run
  by root): when the command ends, the kernel kills whatever it started
  (nothing outlives the sandbox), and a kill of the process that `wrap`
  starts ends the whole sandbox too (`--die-with-parent`); a new session,
  so no terminal is shared;
- the environment is PATH=/usr/bin:/bin, LANG=C.UTF-8, HOME=/tmp,
  TMPDIR=/tmp and `Box.env`, nothing else;
- run as root, the command runs as an unprivileged user of the writable
  folder's own (a uid from 1900000000 up that no account has), with no
  capabilities (`wrap` makes it so with setpriv, inside the sandbox), so
  `Box.writable` must belong to that user: make it with
  `writable_folder()`. Every bound path must itself be readable by that
  user; the folders above it need not be (the sandbox makes its own).

ptrace works between processes of one sandbox: gdb started by `wrap`
runs and debugs its program there (`gdb -batch -ex run --args PROGRAM`),
with `DEBUGGER_LIMITS` (gdb does not start in 512 MiB of address space;
the limits apply to gdb and to the program it runs alike).

Use:

    from pointer_check import sandbox
    problem = sandbox.unavailable([kit_folder])  # None, or one line: why, and the fix
                                                 # (the paths: those to bind, tried too)
    box = sandbox.Box(writable=sandbox.writable_folder(scratch),
                      read_only=(kit_folder, project / "src"),
                      env={"NAME": "value"}, limits=sandbox.Limits(cpu_seconds=20))
    argv = sandbox.wrap(["gdb", "-batch", "-x", "script", "--args", "./demo"], box)
    proc = subprocess.Popen(argv, **sandbox.popen_options(), stdout=..., ...)

`wrap` returns the command line to start, without starting it;
`popen_options()` the keyword arguments that subprocess.Popen needs with it
(a session of its own, so that killing the process group ends the
sandbox). The pointer check's own runner,
`runs.Runner.run(argv, box=box)`, adds a time limit, an output limit and
the stop on the check's own end. A limit that trips shows as: SIGXCPU (CPU
time), SIGXFSZ (file size), a failed allocation (memory), a failed fork
(processes). A program killed by a signal makes bwrap exit with status
128 + the signal's number."""
import os
import shutil
import socket
import subprocess
import tempfile
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

MIB = 1024 * 1024
# The folders of the system beside /usr: links into it on a merged /usr.
SYSTEM_ROOTS = ("bin", "sbin", "lib", "lib64", "lib32", "libx32")
ETC = ("ld.so.cache", "ld.so.conf", "ld.so.conf.d", "alternatives")
SANDBOX_IDS = (1_900_000_000, 100_000_000)  # run by root: the first id and how many, for sandboxes' users
PATH = "/usr/bin:/bin"
PROBE_SECONDS = 20
# The probe's command: every path given can be read (and a folder entered).
READABLE = 'for p; do [ -r "$p" ] && { [ ! -d "$p" ] || [ -x "$p" ]; } || { echo "cannot read $p" >&2; exit 3; }; done'


@dataclass(frozen=True)
class Limits:
    """Resource limits of one sandbox, each applied to every process in it
    (`processes` to them all together)."""
    cpu_seconds: int = 60  # CPU time per process
    memory_bytes: int = 512 * MIB  # address space per process
    processes: int = 32  # tasks (processes and threads) in the sandbox at once
    file_bytes: int = 64 * MIB  # the largest file a process may write
    open_files: int = 256

    def prlimit(self) -> List[str]:
        return ["prlimit", f"--cpu={self.cpu_seconds}:{self.cpu_seconds + 1}", f"--as={self.memory_bytes}",
                f"--nproc={self.processes}", f"--fsize={self.file_bytes}", f"--nofile={self.open_files}",
                "--core=0", "--"]


# A student's program, and a compiler at work on a student's header (the
# compiler's own processes need more room than a small program).
PROGRAM_LIMITS = Limits()
COMPILE_LIMITS = Limits(cpu_seconds=120, memory_bytes=2048 * MIB)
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


def popen_options() -> Dict[str, Any]:
    """What subprocess.Popen needs beside `wrap`'s command line. (The user
    is changed by `wrap`'s command line itself, with setpriv: a Popen that
    changes it cannot use vfork, and forking a large check costs more than
    the whole sandbox.)"""
    return {"start_new_session": True}


def writable_folder(path: Path) -> Path:
    """Makes `path` (and its parents) if missing and gives it to the user
    the sandbox runs as; returns it."""
    path.mkdir(parents=True, exist_ok=True)
    ids = _sandbox_ids(path)
    if ids:
        os.chown(path, *ids)
    return path


def _system() -> List[str]:
    args = ["--ro-bind", "/usr", "/usr"]
    for name in SYSTEM_ROOTS:
        path = Path("/") / name
        if path.is_symlink():
            args += ["--symlink", os.readlink(path), str(path)]
        elif path.is_dir():
            args += ["--ro-bind", str(path), str(path)]
    return args + ["--dev", "/dev", "--proc", "/proc", "--perms", "1777", "--tmpfs", "/tmp"]


def _folders_above(paths: Sequence[Path]) -> List[str]:
    """The folders above `paths` that the sandbox makes itself, outermost
    first, each open to all (0755): a path is then reachable inside
    whatever the modes of the host's folders above it (a clone in a folder
    that `mktemp -d` made, say, which only its owner may enter)."""
    bound = [Path(os.path.abspath(p)) for p in paths]
    given = [Path("/") / name for name in ("usr", "dev", "proc", *SYSTEM_ROOTS)]
    above: List[str] = []
    for path in bound:
        for folder in reversed(path.parents[:-1]):
            inside = [b for b in bound + given if folder == b or b in folder.parents]
            if not inside and folder != Path("/tmp") and str(folder) not in above:
                above.append(str(folder))
    return [arg for folder in above for arg in ("--perms", "0755", "--dir", folder)]


def wrap(argv: Sequence[str], box: Box) -> List[str]:
    """The command line that runs `argv` in `box`. Run by root, bwrap makes
    the namespaces with root's rights (so it reaches every bound path, but
    makes no user namespace) and setpriv then becomes the sandbox's user for
    good, with no capabilities; run by anyone else, bwrap makes a user
    namespace as well, and everything runs as that user."""
    bwrap = shutil.which("bwrap") or "bwrap"
    ids = _sandbox_ids(box.writable)
    if ids:
        namespaces = ["--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts", "--unshare-cgroup-try"]
        user = ["setpriv", f"--reuid={ids[0]}", f"--regid={ids[1]}", "--clear-groups", "--inh-caps=-all",
                "--bounding-set=-all", "--no-new-privs", "--"]
    else:
        namespaces, user = ["--unshare-all"], []
    etc = [Path("/etc") / name for name in ETC]
    writable_at = box.writable_at or str(box.writable)
    paths = [*etc, *box.read_only, Path(writable_at), *(Path(m.inside) for m in box.mounts),
             *([box.cwd] if box.cwd else [])]
    # The machine's own name: nothing tells the sandbox from an ordinary run.
    args = [bwrap, *namespaces, "--die-with-parent", "--new-session", "--hostname", socket.gethostname(),
            *_system(), *_folders_above(paths)]
    for path in etc:
        args += ["--ro-bind-try", str(path), str(path)]
    for path in box.read_only:
        args += ["--ro-bind", str(path), str(path)]
    args += ["--bind", str(box.writable), writable_at]
    for mount in box.mounts:
        args += ["--ro-bind", str(mount.host), mount.inside]
    args += ["--chdir", str(box.cwd or writable_at), "--clearenv"]
    login = {"USER": "user", "LOGNAME": "user"} if box.writable_at else {"TMPDIR": "/tmp"}
    env = {"PATH": PATH, "LANG": "C.UTF-8", "HOME": box.home, **login, **box.env}
    for name, value in env.items():
        args += ["--setenv", name, value]
    return args + ["--", *user, *box.limits.prlimit(), *argv]


_problems: Dict[Tuple[Path, ...], Optional[str]] = {}  # tried once per process


def unavailable(read_only: Sequence[Path] = ()) -> Optional[str]:
    """None when a sandbox can be made here, with `read_only` in it; else
    one line: why not, and the fix. Tried once, by making one."""
    key = tuple(read_only)
    if key not in _problems:
        _problems[key] = _try(key)
    return _problems[key]


def _try(read_only: Tuple[Path, ...]) -> Optional[str]:
    if not shutil.which("bwrap"):
        return ("the sandbox cannot be made: bwrap is not installed (apt-get install bubblewrap), "
                "or run with --no-sandbox")
    if not shutil.which("prlimit") or not shutil.which("setpriv"):
        return ("the sandbox cannot be made: prlimit or setpriv is not installed (apt-get install util-linux), "
                "or run with --no-sandbox")
    with tempfile.TemporaryDirectory(prefix="sandbox-probe-") as scratch:
        box = Box(writable=writable_folder(Path(scratch)), read_only=read_only)
        try:
            probe = wrap(["sh", "-c", READABLE, "sh", *map(str, read_only)], box)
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
