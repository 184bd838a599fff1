"""The pointer check's runner and sandbox on small shell commands: what a
run may see and do, each limit, the children it leaves, and the check's
own end on a signal. unittest from the standard library.

  runs_test.py BUILD_DIR   BUILD_DIR: the pointer check's build folder (its kit built)
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock
from pathlib import Path
from typing import List, Optional

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.dont_write_bytecode = True
sys.path.insert(0, str(ROOT / "tools"))

from pointer_check import judging, runs, sandbox  # noqa: E402
from pointer_check.endings import Exited, Limit, OverLimit, TimedOut  # noqa: E402
from pointer_check.runs import GRACE, OUTPUT_LIMIT, Completed, Runner  # noqa: E402

BUILD = Path(sys.argv.pop(1)) if len(sys.argv) > 1 else None
MARK = f"{os.getpid()}{int(time.time()) % 1000}"  # the fraction of a second of this test's sleeps


def left(marker: str) -> List[int]:
    """Processes, other than this one, with `marker` in their command line."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if marker.encode() in f.read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


def cmdline(pid: int) -> bytes:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return b""


class Scratch(unittest.TestCase):
    def setUp(self) -> None:
        self._dir = tempfile.TemporaryDirectory(prefix="runs-test-")
        self.box = sandbox.Box(writable=sandbox.writable_folder(Path(self._dir.name)))

    def tearDown(self) -> None:
        self._dir.cleanup()

    def run_in(self, sandboxed: bool, command: str, time_limit: float = 10,
               limits: Optional[sandbox.Limits] = None) -> Completed:
        box = self.box if limits is None else sandbox.Box(self.box.writable, limits=limits)
        return Runner(2, time_limit, sandboxed=sandboxed).run(["sh", "-c", command], box=box)


class WhatASandboxedRunSees(Scratch):
    CASES = [
        # (command, what its output must be)
        ("ls /home /root 2>/dev/null; echo done", "done\n"),
        ("cat /etc/hostname /etc/passwd 2>/dev/null; echo done", "done\n"),
        ("touch /usr/x 2>/dev/null || echo read-only", "read-only\n"),
        (f"touch {ROOT}/x 2>/dev/null || echo absent", "absent\n"),
        ("echo kept > kept && cat kept", "kept\n"),
        ("ls /tmp | grep -v runs-test- | wc -l", "0\n"),
        ("env | sort | cut -d= -f1 | tr '\\n' ' '", "HOME LANG PATH PWD TMPDIR "),
        ("python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", 22), 2)' 2>/dev/null || echo no",
         "no\n"),
        # its first process alone beside the command's own: no other process is there
        ("ps -e --no-headers -o comm | grep -v -x -e sh -e ps -e grep -e wc | wc -l", "1\n"),
    ]

    def test_only_the_system_its_folder_and_no_network(self) -> None:
        for command, output in self.CASES:
            with self.subTest(command=command):
                done = self.run_in(True, command)
                self.assertEqual((done.status, done.text()), (0, output), done.text("err"))

    def test_runs_as_a_user_of_its_own_when_the_check_is_root(self) -> None:
        done = self.run_in(True, "id -u")
        uid = int(done.text())
        if os.geteuid() == 0:  # a user that no account has, of this sandbox's folder
            self.assertGreaterEqual(uid, 1_900_000_000)
            self.assertEqual(uid, self.box.writable.stat().st_uid)
        else:
            self.assertEqual(uid, os.geteuid())


class Limits(Scratch):
    def test_time_limit_stops_it_and_says_so_at_the_kill(self) -> None:
        for sandboxed in (True, False):
            with self.subTest(sandboxed=sandboxed):
                start = time.monotonic()
                done = self.run_in(sandboxed, f"sleep 30.{MARK}", time_limit=1)
                self.assertLess(time.monotonic() - start, 1 + GRACE + 1)
                self.assertEqual(done.ending, TimedOut(1))
                self.assertTrue(done.failed)
                self.assertLess(done.seconds, 1 + GRACE)
                self.assertEqual(left(MARK), [])

    def test_output_past_its_limit_stops_it(self) -> None:
        for sandboxed in (True, False):
            with self.subTest(sandboxed=sandboxed):
                done = self.run_in(sandboxed, "head -c 8000000 /dev/zero; sleep 20")
                self.assertEqual(done.ending, OverLimit(Limit.OUTPUT, "more than 256 KiB on standard output"))
                self.assertEqual(len(done.out), OUTPUT_LIMIT)
                self.assertLess(done.seconds, 5)

    def test_each_resource_limit_is_named(self) -> None:
        small = sandbox.Limits(cpu_seconds=1, file_bytes=sandbox.MIB)
        cases = [
            ("exec sh -c 'while :; do :; done'", "was stopped by the CPU time limit (1 s per process)"),
            ("exec head -c 2000000 /dev/zero > big", "was stopped by the file size limit (1 MiB per file)"),
            ("echo 'terminate called after throwing an instance of std::bad_alloc' >&2; exit 1",
             "exited with status 1 (the memory limit: 512 MiB of address space per process)"),
        ]
        for command, ended in cases:
            with self.subTest(command=command):
                self.assertEqual(self.run_in(True, command, limits=small).ended, ended)

    def test_memory_and_processes_are_bounded(self) -> None:
        done = self.run_in(True, "python3 -c 'bytearray(700 * 1024 * 1024)'")
        self.assertIn(b"MemoryError", done.err)
        done = self.run_in(True, f"for i in $(seq 40); do sleep 5.{MARK} & done; wait",
                           limits=sandbox.Limits(processes=10))
        self.assertIn(b"fork", done.err.lower())
        self.assertEqual(left(MARK), [])


class WhatARunLeaves(Scratch):
    CASES = [
        # (what it starts, in the background)
        f"(sleep 20.{MARK}) & echo started",  # a grandchild that holds the output pipes
        f"setsid sh -c 'sleep 21.{MARK}' >/dev/null 2>&1 </dev/null & echo started",  # a daemon
        f"setsid sh -c 'sleep 22.{MARK}' & echo started",  # a daemon that holds the pipes
    ]

    def test_nothing_it_started_outlives_it(self) -> None:
        runs.adopt_orphans()
        for sandboxed in (True, False):
            for command in self.CASES:
                with self.subTest(sandboxed=sandboxed, command=command):
                    start = time.monotonic()
                    done = self.run_in(sandboxed, command)
                    self.assertEqual((done.status, done.text()), (0, "started\n"))
                    self.assertLess(time.monotonic() - start, GRACE + 2)
                    if not sandboxed:
                        runs.reap_orphans()  # what the check does after each header
                    time.sleep(0.1)
                    self.assertEqual(left(MARK), [])

    def test_a_program_that_closes_its_streams_before_it_ends_keeps_its_status(self) -> None:
        for sandboxed in (True, False):
            with self.subTest(sandboxed=sandboxed):
                done = self.run_in(sandboxed, "exec >&- 2>&-; sleep 0.3; exit 3")
                self.assertEqual(done.ending, Exited(3), done.ended)

    def test_a_stopped_run_is_never_judged_as_holding(self) -> None:
        done = self.run_in(True, f"cat {ROOT / 'tests/reference_run.txt'} 2>/dev/null; sleep 30.{MARK}", time_limit=1)
        run = judging.Output(done.text(), done.text("err"), done.ending)
        self.assertIs(judging.quiet_run(run).mark, judging.Mark.FAILS)
        self.assertIn("hung: stopped at the time limit (1 s)", str(judging.quiet_run(run).reasons[0]))


class DiskOfARun(unittest.TestCase):
    """What the watch counts of a run's folder: its files' blocks, never
    what a link leads to; a tree too large or too deep to walk is over."""
    MIB = 1 << 20

    def counted(self, make: str) -> int:
        with tempfile.TemporaryDirectory(prefix="runs-test-") as folder:
            subprocess.run(["sh", "-c", make], cwd=folder, check=True)
            return sandbox.disk_used(Path(folder), 64 * self.MIB)

    def test_files_are_counted_and_links_are_not_followed(self) -> None:
        big = "mkdir -p a/b && head -c 8388608 /dev/urandom > a/b/file"
        self.assertGreaterEqual(self.counted(big), 8 * self.MIB)
        self.assertLess(self.counted(f"{big} && ln -s /usr usr && ln -s / root"), 9 * self.MIB)

    def test_a_tree_past_the_bounds_of_a_look_is_over_the_limit(self) -> None:
        cases = [("deep", f"mkdir -p {'/'.join(['d'] * (sandbox.DISK_DEPTH + 1))}"),
                 ("wide", f"seq {sandbox.DISK_ENTRIES + 1} | xargs touch")]
        for name, make in cases:
            with self.subTest(name):
                self.assertGreater(self.counted(make), 64 * self.MIB)


class NoSandbox(unittest.TestCase):
    def test_a_sandbox_that_cannot_be_made_is_said_in_one_line_with_the_fix(self) -> None:
        which = shutil.which

        def without_bwrap(name: str) -> Optional[str]:
            return None if name == "bwrap" else which(name)

        with mock.patch("shutil.which", side_effect=without_bwrap):
            said = sandbox._try(())
        self.assertEqual(said, "the sandbox cannot be made: bwrap is not installed (apt-get install bubblewrap), "
                               "or run with --no-sandbox")

    @unittest.skipIf(BUILD is None, "needs the pointer check's build folder")
    def test_the_verdict_says_that_it_ran_uncontained(self) -> None:
        done = subprocess.run([str(ROOT / "tools/check_pointer.sh"), "--no-sandbox", "--build-dir", str(BUILD),
                               str(ROOT / "src")], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.endswith("Run with --no-sandbox: the header's code ran as the check's own user, "
                                             "with its files, network and processes, not contained.\n"),
                        done.stdout[-300:])


@unittest.skipIf(BUILD is None, "needs the pointer check's build folder")
class SignalToTheCheck(unittest.TestCase):
    """The check stops every run it started, says so in one line and exits
    with 128 + the signal's number: of one header, and of a class checked
    in parts (each part a process of its own, stopped with its runs)."""
    CASES = [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)]
    STUDENTS = 8  # two parts

    def test_stops_every_run_and_exits(self) -> None:
        assert BUILD is not None
        # A header that hangs, in a folder of a name of its own; a class of
        # students who all hand it in.
        scratch = tempfile.TemporaryDirectory(prefix="runs-test-")
        self.addCleanup(scratch.cleanup)
        os.chmod(scratch.name, 0o755)
        header = Path(scratch.name) / f"hangs_{MARK}"
        class_folder = Path(scratch.name) / f"class_{MARK}"
        for folder in [header] + [class_folder / f"hangs_{MARK}_{i}" for i in range(self.STUDENTS)]:
            folder.mkdir(parents=True)
            shutil.copy(HERE / "corpus/hangs_on_release/counted_pointer.hpp", folder)
        marker = f"/students/hangs_{MARK}"
        for what, argv in (("one header", [str(header)]), ("a class in parts", ["--class", str(class_folder)])):
            for signum, status in self.CASES:
                with self.subTest(what, signal=signum.name):
                    proc = subprocess.Popen([str(ROOT / "tools/check_pointer.sh"), "--build-dir", str(BUILD),
                                             "--time-limit", "60", *argv],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    deadline = time.monotonic() + 120
                    while not any(b"/build/demo" in cmdline(p) for p in left(marker)):
                        self.assertLess(time.monotonic(), deadline, "the check started no run of the header")
                        time.sleep(0.05)
                    time.sleep(0.5)
                    proc.send_signal(signum)
                    out, err = proc.communicate(timeout=30)
                    self.assertEqual(proc.returncode, status)
                    # Beside the lines that say what it does at length (building
                    # its kit, checking the project's own header), one line.
                    said = [line for line in err.splitlines()
                            if not line.startswith(b"check: checking this project's")
                            and not line.startswith(b"check: this project's") and not line.startswith(b"check: kit")
                            and not line.startswith(b"check: building")]
                    self.assertEqual(len(said), 1, err)
                    self.assertIn(b"every run it started is stopped", said[0])
                    self.assertEqual(out, b"")
                    self.assertEqual(left(marker), [])
                    self.assertEqual(left(str(class_folder)), [])


if __name__ == "__main__":
    unittest.main()
