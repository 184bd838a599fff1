"""The sandbox's walls, one by one, through the check's runner, in each
containment it can give here: bubblewrap's namespaces with the launcher,
and the launcher alone in a simulated grading container (container_sim.py:
root without CAP_SYS_ADMIN, namespaces refused), where this same file runs
again with --inside; and, with --no-sandbox's runner, the limits that stay.
Every act is bounded: a few tens of MiB, sleeps of seconds, the test's own
temporary folders as the only targets. unittest from the standard library.

  walls_test.py BUILD_DIR      BUILD_DIR: where the launcher is built (tools/pointer_check/kit/launcher)
"""
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Dict, List, Optional

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.dont_write_bytecode = True
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(HERE))

import container_sim  # noqa: E402
from pointer_check import runs, sandbox  # noqa: E402
from pointer_check.endings import Ending, Exited, Limit, OverLimit, Signalled  # noqa: E402

INSIDE = "--inside" in sys.argv  # this file, run again in the simulated container
if INSIDE:
    sys.argv.remove("--inside")
BUILD = Path(sys.argv.pop(1)) if len(sys.argv) > 1 else None
CONFIGURE_SECONDS, BUILD_SECONDS, INSIDE_SECONDS = 120, 300, 540
MIB = sandbox.MIB
MARK = f"{os.getpid()}{int(time.time()) % 1000}"  # the fraction of a second of this test's sleeps
# Each run's time limit: far beyond what any row needs, so that a row that
# hangs fails, bounded.
TIME_LIMIT = 10


def build_launcher(folder: Path) -> Path:
    """The launcher, built from its own CMake project into `folder`."""
    steps = [(["cmake", "-S", str(ROOT / "tools/pointer_check/kit/launcher"), "-B", str(folder)], CONFIGURE_SECONDS),
             (["cmake", "--build", str(folder)], BUILD_SECONDS)]
    for argv, seconds in steps:
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=seconds)
        except subprocess.TimeoutExpired:
            raise SystemExit(f"walls_test: {' '.join(argv)} stalled: stopped after {seconds} s")
        if done.returncode != 0:
            raise SystemExit(f"walls_test: {' '.join(argv)} failed:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
    return folder / "sandbox_init"


def left(marker: str) -> List[int]:
    """Processes, other than this one, with `marker` in their command line."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                if marker.encode() in Path(f"/proc/{entry}/cmdline").read_bytes():
                    found.append(int(entry))
            except OSError:
                pass
    return found


PY = "python3 -c"
# A call through the C library's syscall(), printing its result and errno.
SYSCALL = (f"{PY} 'import ctypes, sys; c = ctypes.CDLL(None, use_errno=True); "
           "print(c.syscall(*map(int, sys.argv[1:])), ctypes.get_errno())'")


@dataclass(frozen=True)
class Wall:
    name: str
    command: str
    ending: Ending
    output: Optional[str] = None  # standard output, exactly, where it tells
    limits: sandbox.Limits = sandbox.PROGRAM_LIMITS


SMALL = sandbox.Limits(cpu_seconds=3, run_cpu_seconds=2, disk_bytes=48 * MIB)
ONE_SECOND = sandbox.Limits(cpu_seconds=1, run_cpu_seconds=10)
FEW = sandbox.Limits(processes=8)
# Starts N processes that sleep half a second, then says how many it could
# start and how many it could not (it is one task itself).
FORKS = (f"{PY} 'import os, sys, time\nstarted, refused = [], 0\nfor i in range(int(sys.argv[1])):\n"
         "    try:\n        pid = os.fork()\n    except OSError:\n        refused += 1\n        continue\n"
         "    if pid == 0:\n        time.sleep(0.5)\n        os._exit(0)\n    started.append(pid)\n"
         "for pid in started:\n    os.waitpid(pid, 0)\nprint(len(started), refused)'")
# The rest of the system: read-only, with the devices a program expects.
SYSTEM = [
    Wall("the system read-only",
         'for p in /x /etc/x /dev/x /usr/x /init; do touch "$p" 2>/dev/null && echo "$p"; done; echo none written',
         Exited(0), "none written\n"),
    Wall("the devices of /dev", "echo x > /dev/null && head -c 3 /dev/zero | wc -c && head -c 3 /dev/urandom | wc -c "
         "&& [ -c /dev/full ] && head -c 1 /dev/zero 2>&1 >/dev/full | sed 's/.*: //'", Exited(0),
         "3\n3\nNo space left on device\n"),
]
WALLS = [
    # How it ended, exactly: a status is not taken for a signal, nor the other way.
    Wall("exit status 139", "exit 139", Exited(139)),
    Wall("SIGSEGV", "kill -SEGV $$", Signalled(signal.SIGSEGV)),
    Wall("exit status 152, not SIGXCPU", "exit 152", Exited(152)),
    # Calls the seccomp filter refuses.
    Wall("ptrace refused", SYSCALL + " 101 0 0 0 0", Exited(0), "-1 1\n"),  # PTRACE_TRACEME: EPERM
    Wall("process_vm_readv refused", SYSCALL + " 310 1 0 0 0 0 0", Exited(0), "-1 1\n"),
    Wall("a nested user namespace refused", "unshare -U true 2>/dev/null; echo $?", Exited(0), "1\n"),
    Wall("clone with CLONE_NEWUSER refused", SYSCALL + f" 56 {0x10000000 | 17} 0 0 0 0", Exited(0), "-1 1\n"),
    Wall("clone3 answers ENOSYS", SYSCALL + " 435 0 0", Exited(0), "-1 38\n"),
    Wall("mount refused", SYSCALL + " 165 0 0 0 0 0", Exited(0), "-1 1\n"),
    Wall("fork still works (the C library falls back to clone)", "sleep 0.1 & wait; echo forked", Exited(0),
         "forked\n"),
    # Limits.
    Wall("address space", f"{PY} 'bytearray(700 * 1024 * 1024)' 2>/dev/null; echo $?", Exited(0), "1\n"),
    Wall("file size", "exec head -c 70000000 /dev/zero > f", OverLimit(Limit.FILE_SIZE, "64 MiB per file")),
    Wall("open files, no core files", "ulimit -n; ulimit -c", Exited(0), "256\n0\n"),
    Wall("CPU of one process", "exec sh -c 'while :; do :; done'", OverLimit(Limit.CPU, "1 s per process"),
         limits=ONE_SECOND),
    # Each stops at its own second (SIGXCPU), however busy the machine; the
    # run lives on, waiting, until the four seconds are seen.
    Wall("CPU of the whole run: four processes, each under its own limit",
         "for i in 1 2 3 4; do sh -c 'while :; do :; done' & done; wait; sleep 5",
         OverLimit(Limit.CPU, "2 s for the whole run"), limits=replace(SMALL, cpu_seconds=1)),
    Wall("the disk of its folder", "for i in 1 2 3; do head -c 20000000 /dev/zero > f$i; done; sleep 5",
         OverLimit(Limit.DISK, "48 MiB in its folder and /tmp"), limits=SMALL),
    Wall("the disk of its folder and /tmp together",
         "head -c 30000000 /dev/zero > f; head -c 30000000 /dev/zero > /tmp/walls-test-$$; sleep 5",
         OverLimit(Limit.DISK, "48 MiB in its folder and /tmp"), limits=SMALL),
    Wall("forks up to its process limit", "exec " + FORKS + " 7", Exited(0), "7 0\n", limits=FEW),
    Wall("not one more", "exec " + FORKS + " 8", Exited(0), "7 1\n", limits=FEW),
    # Only its three streams: the launcher's status descriptor is not handed on.
    Wall("no descriptor of the check's", "ls /proc/self/fd | tr '\\n' ' '", Exited(0), "0 1 2 3 "),
    # Its folder: fresh and empty.
    Wall("a fresh, empty folder", "ls -A | wc -l; touch made", Exited(0), "0\n"),
    *SYSTEM,
]
# What --no-sandbox keeps: the limits and the filter, as the check's own
# user; the disk figure is then its folder's alone (its /tmp is the machine's).
KEPT_WITHOUT_SANDBOX = ("exit status 139", "SIGSEGV", "no descriptor of the check's", "ptrace refused",
                        "a nested user namespace refused", "address space", "file size", "open files, no core files",
                        "CPU of one process", "CPU of the whole run: four processes, each under its own limit",
                        "forks up to its process limit")
WITHOUT_SANDBOX = [*(replace(w, ending=OverLimit(Limit.DISK, "48 MiB in its folder")) for w in WALLS
                     if w.name == "the disk of its folder"),
                   # the kernel's count is its user's: the run's own is watched
                   Wall("more tasks than its limit", "exec " + FORKS + " 12",
                        OverLimit(Limit.PROCESSES, "8 tasks at once"), limits=FEW)]


class Scratch(unittest.TestCase):
    kind = sandbox.Containment.NAMESPACES  # where this process's runs are contained

    def setUp(self) -> None:
        self.scratch = Path(tempfile.mkdtemp(prefix="walls test "))  # a space in every path
        self.addCleanup(shutil.rmtree, self.scratch, True)
        os.chmod(self.scratch, 0o755)
        self.runs = self.scratch / "runs"
        sandbox.writable_folder(self.runs)
        self.runner = runs.Runner(4, TIME_LIMIT)

    def box(self, limits: sandbox.Limits = sandbox.PROGRAM_LIMITS, **more: object) -> sandbox.Box:
        return replace(sandbox.Box(writable=self.runs, limits=limits, fresh=True), **more)


class Walls(Scratch):
    def check_walls(self, runner: runs.Runner, walls: List[Wall], **box: object) -> None:
        for wall in walls:
            with self.subTest(wall=wall.name):
                done = runner.run(["sh", "-c", wall.command], box=self.box(wall.limits, **box))
                self.assertEqual(done.ending, wall.ending, done.text("err")[-500:])
                if wall.output is not None:
                    self.assertEqual(done.text(), wall.output, done.text("err")[-500:])
                self.assertEqual(os.listdir(self.runs), [])

    def test_each_wall(self) -> None:
        self.assertIs(sandbox.containment(), self.kind)
        self.check_walls(self.runner, WALLS)

    def test_the_system_is_as_closed_in_every_root(self) -> None:
        # A box at the neutral paths of the check's runs (/home/user) has a
        # root made for it, as one in /tmp has; one with paths of the host's
        # read-only in it has bwrap's own root.
        boxes: Dict[str, Dict[str, object]] = {"at /home/user": {"writable_at": "/home/user"},
                                               "binding the host's paths": {"read_only": (HERE,)}}
        for name, more in boxes.items():
            with self.subTest(box=name):
                self.check_walls(self.runner, SYSTEM, **more)

    def test_a_root_without_devices_of_its_own_is_as_closed(self) -> None:
        # Run by an ordinary user, or where the file system refuses devices,
        # a box's root holds none: the host's are bound on its files. A copy
        # of the launcher, in a folder of its own, has no root made yet.
        launcher = sandbox.launcher()
        if self.kind is not sandbox.Containment.NAMESPACES or launcher is None:
            self.skipTest("a root is made for bubblewrap's namespaces with the launcher")
        copy = self.scratch / "launcher" / "sandbox_init"
        copy.parent.mkdir()
        shutil.copy2(launcher, copy)
        sandbox.use_launcher(copy)
        self.addCleanup(sandbox.use_launcher, launcher)
        with mock.patch.object(sandbox, "_devices_allowed", return_value=False):
            self.check_walls(self.runner, SYSTEM, writable_at="/home/user")
        roots = list(copy.parent.glob("root-*"))
        self.assertTrue(roots)
        self.assertFalse([r for r in roots if (r / "dev/null").is_char_device()])

    def test_what_no_sandbox_keeps(self) -> None:
        kept = [w for w in WALLS if w.name in KEPT_WITHOUT_SANDBOX] + WITHOUT_SANDBOX
        self.check_walls(runs.Runner(4, TIME_LIMIT, sandboxed=False), kept)

    def test_each_run_says_how_it_was_contained(self) -> None:
        cases = [(self.runner, self.kind), (runs.Runner(1, TIME_LIMIT, sandboxed=False), sandbox.Containment.NONE)]
        for runner, kind in cases:
            with self.subTest(kind=kind):
                self.assertIs(runner.run(["true"], box=self.box()).containment, kind)
        self.assertIsNone(self.runner.run(["true"]).containment)  # a program of the check's own

    def test_its_peak_memory_is_its_own(self) -> None:
        done = self.runner.run([*PY.split(), "b = bytearray(100 * 1024 * 1024); b[::4096] = b'x' * len(b[::4096])"],
                               box=self.box())
        self.assertEqual(done.ending, Exited(0), done.text("err"))
        assert done.peak_bytes is not None
        self.assertGreater(done.peak_bytes, 100 * MIB)
        self.assertLess(done.peak_bytes, 200 * MIB)

    def test_two_concurrent_runs_that_fork_to_their_limit_both_pass(self) -> None:
        command = "exec " + FORKS.replace("0.5", "1") + " 7"
        results: Dict[int, runs.Completed] = {}

        def one(i: int) -> None:
            results[i] = self.runner.run(["sh", "-c", command], box=self.box(FEW))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(2 * TIME_LIMIT)
        for i in range(2):
            with self.subTest(run=i):
                self.assertEqual((results[i].ending, results[i].text()), (Exited(0), "7 0\n"),
                                 results[i].text("err"))

    def test_nothing_is_left_after_a_run(self) -> None:
        commands = [f"setsid sh -c 'sleep 20.{MARK}' >/dev/null 2>&1 </dev/null & echo started",
                    f"(sleep 21.{MARK} &) ; echo started",
                    f"sh -c 'trap \"\" HUP TERM; sleep 22.{MARK}' >/dev/null 2>&1 & echo started"]
        for runner in (self.runner, runs.Runner(1, TIME_LIMIT, sandboxed=False)):
            for command in commands:
                with self.subTest(sandboxed=runner.sandboxed, command=command):
                    done = runner.run(["sh", "-c", command], box=self.box())
                    self.assertEqual(done.text(), "started\n", done.text("err"))
                    self.assertEqual(left(MARK), [])

    def test_its_folder_is_removed_whatever_it_left_there(self) -> None:
        outside = self.scratch / "a file of the check"
        outside.write_text("kept\n")
        os.chmod(outside, 0o644)
        # Nested 300 deep, a link out, a FIFO, folders and files of mode 0.
        # The nesting is made by one process: 300 of them, one a folder,
        # took more than the run's 10 s of CPU on a machine busy with the
        # other tests' runs, whose starts and exits make each fork dear.
        command = (f"ln -s {shlex.quote(str(outside))} link; ln -s {shlex.quote(str(self.scratch))} folder-link; "
                   "mkfifo fifo; "
                   "deep=$(printf 'n/%.0s' $(seq 300)); mkdir -p \"$deep\"; touch \"${deep}deep\"; "
                   "mkdir closed; touch closed/f; chmod 0 closed/f closed; echo done")
        seen: List[Path] = []
        done = self.runner.run(["sh", "-c", command], box=self.box(), collect=seen.append)
        self.assertEqual(done.text(), "done\n", f"{done.ending}: {done.text('err')}")
        self.assertEqual(len(seen), 1)
        self.assertFalse(os.path.lexists(seen[0]))
        self.assertEqual(os.listdir(self.runs), [])
        self.assertEqual(outside.read_text(), "kept\n")

    def test_the_checks_files_are_out_of_reach(self) -> None:
        secret = self.scratch / "check" / "secret.txt"
        needed = self.scratch / "check" / "needed"
        needed.mkdir(parents=True)
        (needed / "input.txt").write_text("needed\n")
        secret.write_text("secret\n")
        if self.kind is sandbox.Containment.LAUNCHER:
            sandbox.seal([self.scratch / "check"])
        reads = (f"cat {shlex.quote(str(needed / 'input.txt'))}; "
                 f"cat {shlex.quote(str(secret))} 2>/dev/null || echo refused")
        done = self.runner.run(["sh", "-c", reads],
                               box=self.box(read_only=(needed,)))
        self.assertEqual(done.text(), "needed\nrefused\n", done.text("err"))


class PrivateTmp(Scratch):
    """With namespaces only."""

    def test_a_private_tmp_of_bounded_size(self) -> None:
        """With namespaces, /tmp is a tmpfs of the disk figure's size: a
        write past it fails there (and the run's folder is another)."""
        done = self.runner.run(["sh", "-c", "head -c 30000000 /dev/zero > /tmp/big; echo $?; df -k /tmp | tail -1"],
                               box=self.box(sandbox.Limits(disk_bytes=16 * MIB)))
        status, df = done.text().splitlines()
        self.assertNotEqual(status, "0")
        self.assertEqual(df.split()[1], str(16 * 1024), df)


class SharedTmp(Scratch):
    """With the launcher alone only."""

    def test_what_the_shared_tmp_holds_of_a_run_is_removed(self) -> None:
        """With the launcher alone, a run writes the machine's /tmp: its
        files there are the run's user's, and go with the run."""
        name = f"/tmp/walls-test-{MARK}"
        done = self.runner.run(["sh", "-c", f"mkdir {name}; touch {name}/a; chmod 0 {name}; echo written"],
                               box=self.box())
        self.assertEqual(done.text(), "written\n", done.text("err"))
        self.assertFalse(os.path.lexists(name))


class InTheSimulatedContainer(unittest.TestCase):
    """This file again, inside container_sim.py: there bwrap fails as in a
    grading container, and every run gets the launcher alone."""

    def test_bwrap_fails_there_as_in_a_grading_container(self) -> None:
        if os.geteuid() != 0:
            self.skipTest("the simulated container is root's")
        done = subprocess.run(container_sim.command(["bwrap", "--ro-bind", "/", "/", "true"]),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr),
                         (1, "bwrap: Creating new namespace failed: Operation not permitted\n"))

    def test_every_wall_holds_with_the_launcher_alone(self) -> None:
        if os.geteuid() != 0:
            self.skipTest("the simulated container is root's")
        assert BUILD is not None
        argv = container_sim.command([sys.executable, __file__, str(BUILD), "--inside", "-v"])
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=INSIDE_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail(f"the walls' test in the simulated container stalled: stopped after {INSIDE_SECONDS} s")
        print(done.stderr, file=sys.stderr)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])


def main() -> None:
    if BUILD is None:
        raise SystemExit(__doc__)
    launcher = BUILD / "sandbox_init" if INSIDE else build_launcher(BUILD)
    # In the simulated container, thrown away after the test, the launcher
    # may contain the runs alone.
    sandbox.use_launcher(launcher, alone=INSIDE)
    if INSIDE:
        Scratch.kind = sandbox.Containment.LAUNCHER
        del globals()["InTheSimulatedContainer"], globals()["PrivateTmp"]
    elif sandbox.containment() is not sandbox.Containment.NAMESPACES:
        raise SystemExit(f"walls_test: bwrap cannot make a sandbox here: {sandbox.unavailable()}")
    else:
        del globals()["SharedTmp"]
    unittest.main()


if __name__ == "__main__":
    main()
