"""The console observer (tools/pointer_check/console.py): small programs
written for these tests, whose waits, output, writes and endings are known
from their code, and this project's demonstration, held to the reference
run (tests/reference_run.txt, with its [pause K] markers): through pipes
and at a terminal, run plainly and in the sandbox, by root and by an
ordinary user, and beside busy processes. unittest from the standard
library.

  console_test.py [DEMO]   DEMO: the demonstration (CTest gives its path);
                           without it, its tests are skipped
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from enum import Enum
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.dont_write_bytecode = True
sys.path.insert(0, str(ROOT / "tools"))

from pointer_check import console, endings, runs, sandbox  # noqa: E402
from pointer_check.console import END_INPUT, ConsoleRun, Medium, Step, Wait, WritesRun  # noqa: E402
from pointer_check.endings import Cause, Ending, Exited, Signalled, Stopped  # noqa: E402

DEMO = Path(sys.argv.pop(1)).resolve() if len(sys.argv) > 1 else None
REFERENCE = ROOT / "tests/reference_run.txt"
PAUSES = 5
TIME_LIMIT = 30.0
MARK = f"{os.getpid()}{int(time.time()) % 1000}"  # the fraction of a second of this test's sleeps
NL = Step(b"\n")
PYTHON = [sys.executable, "-I", "-S", "-c"]


def reference_segments() -> List[bytes]:
    """The reference run cut at its markers: what comes before pause 1, ...,
    after pause 5."""
    text = REFERENCE.read_bytes()
    parts = []
    for k in range(1, PAUSES + 1):
        before, marker, text = text.partition(f"[pause {k}]".encode())
        assert marker, f"{REFERENCE} lacks [pause {k}]"
        parts.append(before)
    return parts + [text]


SEGMENTS = reference_segments()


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


def setUpModule() -> None:
    problem = console.waiting_is_visible()
    if problem:
        raise unittest.SkipTest(problem)


# Small programs, each with what it must show. Their writes are os.write
# calls, one system call each (Python itself writes nothing), or the shell's
# printf, one write each.

def py(code: str) -> List[str]:
    return [*PYTHON, code]


@dataclass(frozen=True)
class Program:
    name: str
    argv: Sequence[str]
    steps: Sequence[Step]
    waits: Sequence[Wait]
    rest: bytes
    ending: Ending
    err: bytes = b""


PROGRAMS = [
    Program("pauses twice",
            py("import os\nos.write(1, b'one\\n'); os.read(0, 1); os.write(1, b'two\\n'); os.read(0, 1)\n"
               "os.write(1, b'three\\n')"),
            [NL, NL], [Wait(b"one\n", 1, True), Wait(b"two\n", 2, True)], b"three\n", Exited(0)),
    Program("a shell's read", ["sh", "-c", "printf a; read x; printf b"],
            [NL], [Wait(b"a", 1, True)], b"b", Exited(0)),
    Program("never pauses", py("import os\nos.write(1, b'all\\n')"), [NL], [], b"all\n", Exited(0)),
    Program("flushes line by line",
            py("import os\nfor line in (b'a\\n', b'b\\n', b'c\\n'): os.write(1, line)\nos.read(0, 1)"),
            [NL], [Wait(b"a\nb\nc\n", 3, True)], b"", Exited(0)),
    Program("writes once", py("import os\nos.write(1, b'a\\nb\\nc\\n'); os.read(0, 1)"),
            [NL], [Wait(b"a\nb\nc\n", 1, True)], b"", Exited(0)),
    Program("reads its input through another descriptor",
            py("import os\nfd = os.dup(0); os.write(1, b'a'); os.read(fd, 1); os.write(1, b'b')"),
            [NL], [Wait(b"a", 1, True)], b"b", Exited(0)),
    Program("busy before it pauses",
            py("import os, time\nos.write(1, b'a'); t = time.monotonic()\nwhile time.monotonic() - t < 0.3: pass\n"
               "os.write(1, b'b'); os.read(0, 1)"),
            [NL], [Wait(b"ab", 2, True)], b"", Exited(0)),
    Program("asleep before it pauses",
            py("import os, time\nos.write(1, b'a'); time.sleep(0.3); os.write(1, b'b'); os.read(0, 1)"),
            [NL], [Wait(b"ab", 2, True)], b"", Exited(0)),
    Program("reads a pipe of its own before it pauses (a thread's write to it counts)",
            py("import os, threading\nr, w = os.pipe(); os.write(1, b'a')\n"
               "threading.Timer(0.3, os.write, (w, b'z')).start(); os.read(r, 1); os.write(1, b'b'); os.read(0, 1)"),
            [NL], [Wait(b"ab", 3, True)], b"", Exited(0)),
    Program("keys typed ahead are taken by later reads",
            py("import os\nfor k in b'012': os.write(1, bytes([k])); os.read(0, 1)\nos.write(1, b'end')"),
            [Step(b"ab\n")], [Wait(b"0", 1, True)], b"12end", Exited(0)),
    Program("writes more than a pipe or a terminal holds before it pauses",
            py("import os\nos.write(1, b'x' * 200000); os.read(0, 1)"),
            [NL], [Wait(b"x" * 200000, 1, True)], b"", Exited(0)),
    Program("end of input",
            py("import os\nos.write(1, b'a'); k = os.read(0, 1); os.write(1, b'end' if k == b'' else b'key')"),
            [END_INPUT], [Wait(b"a", 1, True)], b"end", Exited(0)),
    Program("writes on standard error too",
            py("import os\nos.write(2, b'e\\n'); os.write(1, b'a'); os.read(0, 1)"),
            [NL], [Wait(b"a", 2, True)], b"", Exited(0), b"e\n"),
    Program("crashes after a key",
            py("import os\nos.write(1, b'a'); os.read(0, 1); os.write(1, b'b'); os.kill(os.getpid(), 11)"),
            [NL], [Wait(b"a", 1, True)], b"b", Signalled(signal.SIGSEGV)),
    Program("waits with no step left",
            py("import os\nos.write(1, b'a'); os.read(0, 1); os.write(1, b'b')"),
            [], [Wait(b"a", 1, False)], b"", Stopped(Cause.LEFT_WAITING)),
    Program("exits while waiting",
            py("import os, signal\nsignal.signal(signal.SIGALRM, lambda *_: os._exit(3)); os.write(1, b'a')\n"
               "signal.setitimer(signal.ITIMER_REAL, 0.5); os.read(0, 1)"),
            [], [Wait(b"a", 1, False)], b"", Exited(3)),
]


class SmallPrograms(unittest.TestCase):
    def test_each_wait_shows_what_was_written_before_it(self) -> None:
        for medium in Medium:
            for p in PROGRAMS:
                with self.subTest(medium=medium.value, program=p.name):
                    run = console.drive(p.argv, medium, p.steps, time_limit=TIME_LIMIT)
                    self.assertEqual((list(run.waits), run.rest, run.err, run.ending),
                                     (list(p.waits), p.rest, p.err, p.ending))

    def test_at_a_terminal_keys_are_taken_a_line_at_a_time(self) -> None:
        # Keys with no line end stay in the terminal's line editor: the
        # program is still in the read it was in, and no wait follows.
        code = "import os\nos.write(1, b'a'); k = os.read(0, 8); os.write(1, k)"
        cases = [
            (Medium.PIPES, [Step(b"x"), NL], b"x", Exited(0)),
            (Medium.TERMINAL, [Step(b"x"), NL], b"", endings.TimedOut(1.0)),
            (Medium.TERMINAL, [Step(b"x\n"), NL], b"x\n", Exited(0)),
        ]
        for medium, steps, rest, ending in cases:
            with self.subTest(medium=medium.value, steps=steps):
                run = console.drive([*PYTHON, code], medium, steps, time_limit=1.0)
                self.assertEqual((list(run.waits), run.rest, run.ending), ([Wait(b"a", 1, True)], rest, ending))


class Endings(unittest.TestCase):
    def test_each_ending_is_told_apart(self) -> None:
        forever = "import os, time\nos.write(1, b'a'); time.sleep(60)"
        # (what, argv, time limit, output limit, ending, what it had shown)
        cases: List[Tuple[str, List[str], float, int, Ending, bytes]] = [
            ("time limit", [*PYTHON, forever], 1.0, console.OUTPUT_LIMIT, endings.TimedOut(1.0), b"a"),
            # what is kept of it
            ("output limit", [*PYTHON, "import os, time\nos.write(1, b'x' * 5000); time.sleep(60)"], TIME_LIMIT,
             1000, endings.OverLimit(endings.Limit.OUTPUT, "1000 bytes on one stream"), b"x" * 1000),
            ("no such program", [f"/nonexistent {MARK}/program"], TIME_LIMIT, console.OUTPUT_LIMIT,
             endings.NotStarted(f"/nonexistent {MARK}/program: No such file or directory"), b""),
        ]
        for name, argv, time_limit, output_limit, ending, rest in cases:
            with self.subTest(name):
                run = console.drive(argv, Medium.PIPES, [], time_limit=time_limit, output_limit=output_limit)
                self.assertEqual((run.ending, run.rest), (ending, rest))

    def test_a_program_killed_by_a_signal_in_the_sandbox_is_told_from_its_status(self) -> None:
        with tempfile.TemporaryDirectory(prefix="console test ") as scratch:
            box = sandbox.Box(writable=sandbox.writable_folder(Path(scratch)))
            for command, ending in [("kill -SEGV $$", Signalled(signal.SIGSEGV)), ("exit 3", Exited(3))]:
                with self.subTest(command):
                    argv = sandbox.wrap(["sh", "-c", command], box)
                    self.assertEqual(console.drive(argv, Medium.PIPES, [], time_limit=TIME_LIMIT,
                                                   sandboxed=True).ending, ending)
                    self.assertEqual(console.count_writes(argv, time_limit=TIME_LIMIT, sandboxed=True).ending,
                                     ending)

    def test_the_check_stopping_stops_every_session(self) -> None:
        self.addCleanup(runs._stopping.clear)
        found: List[ConsoleRun] = []
        # The marked command line is there once it has written (its code holds the mark in two parts).
        argv = [*PYTHON, f"import os\nos.write(1, b'a'); os.execvp('sleep', ['sleep', '60.{MARK[:2]}' + '{MARK[2:]}'])"]
        session = threading.Thread(target=lambda: found.append(console.drive(argv, Medium.PIPES, [],
                                                                             time_limit=TIME_LIMIT)))
        session.start()
        deadline = time.monotonic() + TIME_LIMIT
        while not left(MARK) and time.monotonic() < deadline:
            time.sleep(0.01)
        runs.stop_all()
        session.join(TIME_LIMIT)
        self.assertEqual([(r.ending, r.rest) for r in found], [(Stopped(Cause.CHECK_STOPPING), b"a")])
        self.assertEqual(left(MARK), [])
        self.assertEqual(console.drive(argv, Medium.PIPES, [], time_limit=TIME_LIMIT).ending,
                         Stopped(Cause.CHECK_STOPPING))

    def test_nothing_it_made_outlives_the_session(self) -> None:
        # A child that holds the output open and outlives the program.
        command = f"(sleep 40.{MARK}) & printf a; read x"
        with tempfile.TemporaryDirectory(prefix="console test ") as scratch:
            box = sandbox.Box(writable=sandbox.writable_folder(Path(scratch)))
            for sandboxed in (False, True):
                argv = sandbox.wrap(["sh", "-c", command], box) if sandboxed else ["sh", "-c", command]
                for medium in Medium:
                    with self.subTest(sandboxed=sandboxed, medium=medium.value):
                        descriptors = sorted(os.listdir("/proc/self/fd"))
                        run = console.drive(argv, medium, [NL], time_limit=TIME_LIMIT, sandboxed=sandboxed)
                        self.assertEqual((run.out, run.ending), (b"a", Exited(0)))
                        self.assertEqual(left(MARK), [])
                        self.assertEqual(sorted(os.listdir("/proc/self/fd")), descriptors)
                        self.assertEqual(runs._live, {})


class CountWrites(unittest.TestCase):
    CASES = [
        # (what it does, its records)
        ("os.write(1, b'a\\n'); os.write(1, b'b\\n'); os.write(1, b'c\\n')", [b"a\n", b"b\n", b"c\n"]),
        ("os.write(1, b'a\\nb\\nc\\n')", [b"a\nb\nc\n"]),
        ("pass", []),
        ("os.write(1, b'a'); os.write(1, b''); os.write(1, b'b')", [b"a", b"", b"b"]),
        ("os.write(1, b'a'); os.write(1, b'')", [b"a", b""]),  # a last write of nothing is no end
        ("os.write(1, repr(os.read(0, 1)).encode())", [b"b''"]),  # its input is at its end
        ("os.write(2, b'e'); os.write(1, b'x' * 100000)", [b"x" * 100000]),  # a large write is one record
    ]

    def test_each_write_to_the_output_is_one_record(self) -> None:
        for code, records in self.CASES:
            with self.subTest(code):
                counted = console.count_writes([*PYTHON, "import os\n" + code], time_limit=TIME_LIMIT)
                self.assertEqual((list(counted.records), counted.ending), (records, Exited(0)))


# This project's demonstration, observed by one of several observers.

@dataclass
class Observer:
    """Runs the demonstration one way: drive() and count_writes() with
    the argv and options of that way."""
    drive: Callable[[Medium, Sequence[Step]], ConsoleRun]
    count: Callable[[], WritesRun]
    cleanup: List[Callable[[], None]] = field(default_factory=list)


def in_process(demo: Path, box: Optional[sandbox.Box]) -> Observer:
    argv = sandbox.wrap([str(demo)], box) if box is not None else [str(demo)]
    return Observer(lambda medium, steps: console.drive(argv, medium, steps, time_limit=TIME_LIMIT,
                                                        sandboxed=box is not None),
                    lambda: console.count_writes(argv, time_limit=TIME_LIMIT, sandboxed=box is not None))


def readable_by_all(path: Path) -> bool:
    """`path` and every folder above it can be read and entered by others."""
    try:
        return all(os.stat(p).st_mode & 0o005 == 0o005 for p in [path, *path.parents])
    except OSError:
        return False


def from_json(fields: Dict[str, Any]) -> Ending:
    """An ending from console.py's JSON: its kind and fields, enums by name."""
    kind = getattr(endings, fields.pop("kind"))
    fields.pop("described")
    if "limit" in fields:
        fields["limit"] = endings.Limit[fields["limit"]]
    if "cause" in fields:
        fields["cause"] = endings.Cause[fields["cause"]]
    ending: Ending = kind(**fields)
    return ending


def as_user(uid: int, demo: Path, scratch: Path, sandboxed: bool) -> Observer:
    """The observer run as user `uid` (console.py's command line under
    setpriv), on copies of the demonstration and of the check's code that
    the user can read."""
    python = next((p for p in (sys.executable, shutil.which("python3"), "/usr/bin/python3")
                   if p and readable_by_all(Path(p).resolve())), None)
    if python is None:
        raise unittest.SkipTest("no Python interpreter that another user may run")
    code = scratch / "check's code" / "pointer_check"
    code.mkdir(parents=True)
    for source in (ROOT / "tools/pointer_check").glob("*.py"):
        shutil.copy(source, code)
    folder = scratch / "demo's folder"
    folder.mkdir()
    shutil.copy(demo, folder)
    for path in [scratch, *scratch.rglob("*")]:
        os.chmod(path, 0o755 if path.is_dir() or os.access(path, os.X_OK) else 0o644)
    base = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--", python, "-I", "-B",
            str(code / "console.py"), *([] if sandboxed else ["--no-sandbox"]),
            "--time-limit", str(TIME_LIMIT)]

    def run(options: List[str]) -> Any:
        done = subprocess.run([*base, *options, "--", str(folder / demo.name)], stdin=subprocess.DEVNULL,
                              capture_output=True, cwd=scratch, timeout=2 * TIME_LIMIT + 30)
        if done.returncode != 0:
            raise AssertionError(f"console.py as user {uid} exited with {done.returncode}: {done.stderr!r}")
        return json.loads(done.stdout)

    def data(text: str) -> bytes:
        return text.encode("utf-8", "surrogateescape")

    def drive(medium: Medium, steps: Sequence[Step]) -> ConsoleRun:
        options = ["--terminal"] if medium is Medium.TERMINAL else []
        for step in steps:
            options += ["--end-input"] if step.keys is None else ["--keys", step.keys.decode("latin-1")
                                                                  .encode("unicode_escape").decode()]
        r = run(options)
        waits = tuple(Wait(data(w["shown"]), w["writes"], w["answered"]) for w in r["waits"])
        return ConsoleRun(waits, data(r["rest"]), data(r["err"]), from_json(r["ending"]), float(r["seconds"]))

    def count() -> WritesRun:
        r = run(["--count-writes"])
        return WritesRun(tuple(data(x) for x in r["records"]), data(r["err"]), from_json(r["ending"]),
                         float(r["seconds"]))

    return Observer(drive, count)


class Way(Enum):
    PLAIN = "plainly"
    SANDBOXED = "in the sandbox"
    USER_PLAIN = "by an ordinary user, plainly"
    USER_SANDBOXED = "by an ordinary user, in the sandbox"


def observer(way: Way, demo: Path, scratch: Path) -> Observer:
    if way in (Way.USER_PLAIN, Way.USER_SANDBOXED):
        if os.geteuid() != 0:
            raise unittest.SkipTest("run by an ordinary user already: the plain and sandboxed rows are that user's")
        return as_user(1_899_900_000 + os.getpid() % 100_000, demo, scratch, way is Way.USER_SANDBOXED)
    if way is Way.PLAIN:
        return in_process(demo, None)
    folder = scratch / "demo's folder"
    folder.mkdir()
    os.chmod(scratch, 0o755)
    os.chmod(folder, 0o755)
    shutil.copy(demo, folder)
    box = sandbox.Box(writable=sandbox.writable_folder(scratch / "writable"), read_only=(folder,))
    problem = sandbox.unavailable([folder]) or console.waiting_is_visible(box)
    if problem:
        raise unittest.SkipTest(problem)
    return in_process(folder / demo.name, box)


@dataclass(frozen=True)
class Plan:
    name: str
    steps: Sequence[Step]
    parts: Sequence[Tuple[int, int]]  # what each wait shows: reference segments from, to


PLANS = [Plan("each line end releases one pause", [NL] * PAUSES, [(k, k + 1) for k in range(PAUSES)]),
         Plan("a line of two keys releases three", [Step(b"ab\n"), NL, NL], [(0, 1), (1, 4), (4, 5)])]
PLANS += [Plan(f"end of input at pause {at}", [NL] * (at - 1) + [END_INPUT], [(k, k + 1) for k in range(at)])
          for at in range(1, PAUSES + 1)]


class DemonstrationChecks(unittest.TestCase):
    """Each pause shows everything written before it and waits for one key,
    end of input runs the rest through with the same output, and through
    pipes each part is written once, flushed at its pause; with no input,
    at most twice (reference run and README)."""

    def check_every_way(self, ways: Sequence[Way]) -> None:
        assert DEMO is not None
        for way in ways:
            with self.subTest(way=way.value), tempfile.TemporaryDirectory(prefix="console test ") as scratch:
                try:
                    seen = observer(way, DEMO, Path(scratch))
                except unittest.SkipTest as e:
                    self.skipTest(f"{way.value}: {e}")
                for medium in Medium:
                    for plan in PLANS:
                        with self.subTest(medium=medium.value, plan=plan.name):
                            self.check_run(seen.drive(medium, plan.steps), medium, plan)
                with self.subTest(run="no input, output a socket"):
                    self.check_writes_without_input(seen.count())

    def check_run(self, run: ConsoleRun, medium: Medium, plan: Plan) -> None:
        self.assertEqual([w.shown for w in run.waits], [b"".join(SEGMENTS[a:b]) for a, b in plan.parts])
        self.assertEqual(run.rest, b"".join(SEGMENTS[plan.parts[-1][1]:]))
        self.assertEqual((run.out, run.err, run.ending), (b"".join(SEGMENTS), b"", Exited(0)))
        self.assertTrue(all(w.answered for w in run.waits))
        if medium is Medium.PIPES:
            self.assertEqual([w.writes for w in run.waits], [b for _, b in plan.parts])
        else:  # line by line at a terminal
            self.assertTrue(all(isinstance(w.writes, int) for w in run.waits), run.waits)

    def check_writes_without_input(self, counted: WritesRun) -> None:
        self.assertEqual((counted.out, counted.err, counted.ending), (b"".join(SEGMENTS), b"", Exited(0)))
        self.assertGreaterEqual(counted.writes, 1)
        self.assertLessEqual(counted.writes, 2)


@unittest.skipIf(DEMO is None, "needs the demonstration's path (CTest gives it)")
class Demonstration(DemonstrationChecks):
    def test_pauses_and_writes(self) -> None:
        self.check_every_way(tuple(Way))

    def test_sessions_side_by_side_see_the_same(self) -> None:
        # Every plan in both media, each four times, all at once.
        assert DEMO is not None
        for way in (Way.PLAIN, Way.SANDBOXED):
            with self.subTest(way=way.value), tempfile.TemporaryDirectory(prefix="console test ") as scratch:
                seen = observer(way, DEMO, Path(scratch))
                sessions = [(medium, plan) for medium in Medium for plan in PLANS] * 4
                with ThreadPoolExecutor(max_workers=len(sessions)) as pool:
                    found = list(pool.map(lambda session: seen.drive(session[0], session[1].steps), sessions))
                    counted = list(pool.map(lambda _: seen.count(), range(len(sessions))))
                for (medium, plan), run in zip(sessions, found):
                    with self.subTest(medium=medium.value, plan=plan.name):
                        self.check_run(run, medium, plan)
                for writes in counted:
                    self.check_writes_without_input(writes)


@unittest.skipIf(DEMO is None, "needs the demonstration's path (CTest gives it)")
class DemonstrationUnderLoad(DemonstrationChecks):
    """The same observations beside twice as many busy processes as cores."""
    hogs: List["subprocess.Popen[bytes]"] = []

    @classmethod
    def setUpClass(cls) -> None:
        # Each in a session of its own, ended by its group; at most 600 s.
        cls.hogs = [subprocess.Popen(["timeout", "-s", "KILL", "600", "sh", "-c", "while :; do :; done"],
                                     start_new_session=True) for _ in range(2 * (os.cpu_count() or 1))]

    @classmethod
    def tearDownClass(cls) -> None:
        for hog in cls.hogs:
            os.killpg(hog.pid, signal.SIGKILL)
            hog.wait()

    def test_pauses_and_writes(self) -> None:
        self.check_every_way([Way.PLAIN, Way.SANDBOXED])


if __name__ == "__main__":
    unittest.main()
