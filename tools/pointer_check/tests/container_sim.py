#!/usr/bin/python3
"""Runs a command as root does in a grading container of the usual kind (a
Docker container with its default profile), for the sandbox's tests: root
keeps only the capabilities such a container gives it (no CAP_SYS_ADMIN,
CAP_SYS_PTRACE, CAP_SYS_RESOURCE...: they are dropped from the bounding
set, so the command has them in no set), under a seccomp filter that
refuses unshare, setns, mount, umount2, pivot_root and clone with any
namespace flag (EPERM) and answers clone3 with ENOSYS. bwrap then fails
there as in such a container: "Creating new namespace failed: Operation not
permitted".

  container_sim.py [--cap-add N]... -- COMMAND [ARG...]        run as root

--cap-add keeps capability N (a number) as well, as such a container's
--cap-add option does (19, CAP_SYS_PTRACE: what lets root read another
user's /proc/PID/syscall).

It needs Python's seccomp binding (Debian's python3-seccomp, which is for
/usr/bin/python3): `interpreter()` finds a Python that has it. What it does
not simulate: the container's own namespaces and file system (the command
sees this machine's, as root), its cgroups and AppArmor profile."""
import ctypes
import errno
import os
import subprocess
import sys
from typing import List, Optional, Sequence

# The capabilities that such a container leaves root (by number): CHOWN,
# DAC_OVERRIDE, FOWNER, FSETID, KILL, SETGID, SETUID, SETPCAP,
# NET_BIND_SERVICE, NET_RAW, SYS_CHROOT, MKNOD, AUDIT_WRITE, SETFCAP.
KEPT = {0, 1, 3, 4, 5, 6, 7, 8, 10, 13, 18, 27, 29, 31}
SYS_PTRACE = 19
LAST_CAPABILITY = 63
PR_CAPBSET_DROP = 24
REFUSED = ("unshare", "setns", "mount", "umount2", "pivot_root")
NAMESPACE_FLAGS = (0x00020000, 0x04000000, 0x08000000, 0x10000000, 0x20000000, 0x40000000, 0x02000000)
PROBE_SECONDS = 20


def interpreter() -> Optional[str]:
    """A Python 3 that has the seccomp binding: this one, or the system's."""
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        try:
            done = subprocess.run([python, "-c", "import seccomp"], stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=PROBE_SECONDS)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if done.returncode == 0:
            return python
    return None


def command(argv: List[str], cap_add: Sequence[int] = ()) -> List[str]:
    """The command line that runs `argv` in the simulated container, with
    the capabilities `cap_add` kept as well (check `interpreter()` first)."""
    python = interpreter()
    assert python is not None, "no Python 3 here has the seccomp binding (apt-get install python3-seccomp)"
    return [python, os.path.abspath(__file__), *(f"--cap-add={cap}" for cap in cap_add), "--", *argv]


def main() -> int:
    added = [a for a in sys.argv[1:] if a.startswith("--cap-add=")]
    argv = sys.argv[1 + len(added):]
    if argv[:1] != ["--"] or len(argv) < 2 or not all(a[len("--cap-add="):].isdigit() for a in added):
        print(__doc__, file=sys.stderr)
        return 2
    kept = KEPT | {int(a[len("--cap-add="):]) for a in added}
    if os.geteuid() != 0:
        print("container_sim: run it as root", file=sys.stderr)
        return 2
    import seccomp  # type: ignore[import]  # noqa: E402  (Debian's binding, without types)
    libc = ctypes.CDLL(None, use_errno=True)
    for cap in range(LAST_CAPABILITY + 1):
        if cap not in kept and libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 and ctypes.get_errno() != errno.EINVAL:
            print(f"container_sim: cannot drop capability {cap}: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
            return 2
    refuse = seccomp.ERRNO(errno.EPERM)
    f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    f.set_attr(seccomp.Attr.CTL_NNP, 0)
    for name in REFUSED:
        f.add_rule(refuse, name)
    for flag in NAMESPACE_FLAGS:
        f.add_rule(refuse, "clone", seccomp.Arg(0, seccomp.MASKED_EQ, flag, flag))
    f.add_rule(seccomp.ERRNO(errno.ENOSYS), "clone3")
    # Loaded while CAP_SYS_ADMIN is still effective, as the container's
    # runtime does: no no_new_privs is set.
    f.load()
    try:
        os.execvp(argv[1], argv[1:])
    except OSError as e:
        print(f"container_sim: {argv[1]}: {e.strerror}", file=sys.stderr)
    return 127


if __name__ == "__main__":
    sys.exit(main())
