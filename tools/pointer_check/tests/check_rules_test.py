"""The pointer check's own rules that need no build: the time limit each run
gets, when the kit is built again, where each student's files go, how the
table and the "to see why" command are written, what a stopped
demonstration's verdict says, the exit status for the check's own errors,
the build folder it refuses, its default number of jobs and the header it
takes from a Gradescope submission. Run by CTest;
unittest from the standard library."""
import io
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
from contextlib import redirect_stderr
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Dict, List, Optional, Sequence, Tuple, cast
from unittest import mock

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from pointer_check import behaviours as B  # noqa: E402
from pointer_check import submissions  # noqa: E402
from pointer_check.similarity import Similarity  # noqa: E402
from pointer_check import cli  # noqa: E402
from pointer_check import judging as J  # noqa: E402
from pointer_check.building import HEADER_BUILD_INPUTS, KIT_INPUTS, NEUTRAL, Kit, Log  # noqa: E402
from pointer_check.checking import Context, work_folder  # noqa: E402
from pointer_check.cli import sweep_bounds  # noqa: E402
from pointer_check.endings import Exited, Signalled, TimedOut  # noqa: E402
from pointer_check.judging import Verdict  # noqa: E402
from pointer_check.probes import sweep_batch_end  # noqa: E402
from pointer_check.reporting import CHECK_ERROR, markdown_table, spreadsheet_safe, verdict_text  # noqa: E402
from pointer_check.runs import Completed, Runner  # noqa: E402


class EachRunsOwnTimeLimit(unittest.TestCase):
    # (the runner's limit, the run's own limit or None, how long the command
    # runs, whether it is stopped); seconds
    CASES: List[Tuple[float, Optional[float], float, bool]] = [
        (60, 0.5, 30, True),  # its own limit, far below the runner's
        (0.5, 20, 2, False),  # its own limit, above the runner's
        (0.5, None, 30, True),  # no limit of its own: the runner's
    ]

    def test_a_run_is_stopped_at_its_own_limit_when_it_has_one(self) -> None:
        for runner_limit, own, seconds, stopped in self.CASES:
            with self.subTest(runner_limit=runner_limit, own=own):
                start = time.monotonic()
                # Not sleep itself, which closes its streams before it exits.
                done = Runner(1, runner_limit, sandboxed=False).run(["sh", "-c", f"sleep {seconds}; :"],
                                                                    time_limit=own)
                took = time.monotonic() - start
                limit = own if own is not None else runner_limit
                if stopped:
                    self.assertEqual(done.ending, TimedOut(limit))
                    self.assertLess(took, seconds)
                else:
                    self.assertEqual(done.ending, Exited(0))


class FakeBuild:
    """Stands in for the runner in Kit.ensure: records each command and, for
    the build step, writes the kit.txt that a real build writes."""

    def __init__(self) -> None:
        self.commands: List[List[str]] = []

    def run(self, argv: Sequence[str], **_: Any) -> Completed:
        self.commands.append(list(argv))
        if argv[:2] == ["cmake", "--build"]:
            (Path(argv[2]) / "kit.txt").write_text("cxx=c++\n")
        return Completed(list(argv), Exited(0), b"", b"", 0.0)


class KitAndHeaderBuildsFollowTheirInputs(unittest.TestCase):
    # (a file of the project changed, whether the kit is built again,
    # whether each header's programs are built again)
    CASES = [
        # what a header's programs are compiled from, staged by the kit
        ("src/demo_main.cpp", True, True),
        ("src/tracer_element.hpp", True, True),
        ("src/counted_pointer.hpp", True, True),  # the kit's commands are recorded with it
        ("tools/pointer_check/kit/driver.cpp", True, True),
        ("tools/pointer_check/kit/failing_allocations.cpp", True, True),
        ("tools/pointer_check/kit/launcher/sandbox_init.cpp", True, True),
        # how the check builds and keeps a header's build, and where it runs
        ("tools/pointer_check/building.py", False, True),
        ("tools/pointer_check/sandbox.py", False, True),
        # the project's own tests' helpers are no part of it
        ("tests/support/fault_injector.cpp", False, False),
        ("README.md", False, False),
    ]

    def test_a_change_builds_again_what_depends_on_it_and_nothing_else(self) -> None:
        files = {name for name, _, _ in self.CASES}
        used = files - {"README.md", "tests/support/fault_injector.cpp"}
        self.assertTrue(all(any(f == i or f.startswith(i + "/") for i in KIT_INPUTS + HEADER_BUILD_INPUTS)
                            for f in used))
        for changed, kit_again, header_again in self.CASES:
            with self.subTest(changed=changed), tempfile.TemporaryDirectory() as tmp:
                root = Path(tmp)
                for name in files:
                    (root / name).parent.mkdir(parents=True, exist_ok=True)
                    (root / name).write_text(f"// {name}\n")
                kit = Kit(root, root / "build/kit")
                runner = FakeBuild()
                self.assertIsNone(kit.ensure(cast(Runner, runner), Log(), 2))
                self.assertEqual(len(runner.commands), 2)  # configured and built
                header_stamp = kit.header_build_stamp()
                self.assertIsNone(kit.ensure(cast(Runner, runner), Log(), 2))
                self.assertEqual(len(runner.commands), 2, "built again with nothing changed")
                (root / changed).write_text("// changed\n")
                self.assertIsNone(kit.ensure(cast(Runner, runner), Log(), 2))
                self.assertEqual(len(runner.commands), 4 if kit_again else 2)
                self.assertEqual(kit.header_build_stamp() != header_stamp, header_again)


class HeaderProgramsBuildWithTheKitsCommands(unittest.TestCase):
    def test_the_kits_commands_with_the_sandboxs_paths_put_in(self) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            kit = Kit(Path(tmp) / "project", Path(tmp) / "kit")
            commands = kit.folder / "commands"
            commands.mkdir(parents=True)
            stage, slot = kit.folder / "stage/src", kit.folder / "slot"
            objects = kit.folder / "CMakeFiles/check_failing_allocations.dir"
            entry = kit.folder / "CMakeFiles/check_demo_entry.dir"
            std = {name: kit.folder / f"CMakeFiles/header_{name}_std.dir" for name in ("demo", "driver")}
            for folder in (stage, slot, objects / "stage/src", entry / "stage/src", *std.values()):
                folder.mkdir(parents=True)
            kit.values.update(commands=str(commands), stage=str(stage), slot=str(slot), objects=str(objects),
                              entry=str(entry), std_demo=str(std["demo"]), std_driver=str(std["driver"]))
            obj = "CMakeFiles/header_demo.dir/stage/src/demo_main.cpp.o"
            alloc = "CMakeFiles/check_failing_allocations.dir/stage/src/failing_allocations.cpp.o"
            recorded = {
                "compile": ["c++", f"-I{slot}", f"-I{stage}", "-Dmain=counted_ptr_demo_main", "-O1", "-std=c++17",
                            "-Winvalid-pch", "-include", f"{std['demo']}/cmake_pch.hxx", "-MD", "-MT", obj, "-MF",
                            obj + ".d", "-o", obj, "-c", f"{stage}/demo_main.cpp"],
                "link": ["c++", "-O2", obj, alloc, "-o", "header_demo", "-pthread"],
            }
            (kit.folder / alloc).write_text("")
            for step, argv in recorded.items():
                (commands / f"header_demo.{step}.json").write_text(
                    json.dumps({"directory": str(kit.folder), "arguments": argv}))
            # the standard headers precompiled for the kit's standard, and for no other
            self.assertEqual(kit.compile_command("demo", NEUTRAL, 17),
                             ["c++", "-I/home/user/include", "-I/home/user/src", "-Dmain=counted_ptr_demo_main",
                              "-O1", "-std=c++17", "-Winvalid-pch", "-include", "/home/user/std/demo/cmake_pch.hxx",
                              "-o", "/home/user/build/demo.o", "-c", "/home/user/src/demo_main.cpp"])
            self.assertEqual(kit.compile_command("demo", NEUTRAL, 20),
                             ["c++", "-I/home/user/include", "-I/home/user/src", "-Dmain=counted_ptr_demo_main",
                              "-O1", "-std=c++20", "-o", "/home/user/build/demo.o", "-c",
                              "/home/user/src/demo_main.cpp"])
            # its own object first, every path the sandbox's, the program last
            self.assertEqual(kit.link_command("demo", NEUTRAL),
                             ["c++", "-O2", "/home/user/build/demo.o",
                              "/home/user/lib/stage/src/failing_allocations.cpp.o", "-pthread", "-o",
                              "/home/user/build/demo"])
            # A path into the kit that no sandbox has is the check's own fault.
            recorded["compile"].append(f"-I{kit.folder}/elsewhere")
            (commands / "header_demo.compile.json").write_text(
                json.dumps({"directory": str(kit.folder), "arguments": recorded["compile"]}))
            with self.assertRaises(ValueError):
                kit.compile_command("demo", NEUTRAL)


class SweepIsBoundByThisProjectsOwnHeader(unittest.TestCase):
    def test_a_correct_header_makes_between_half_and_twice_as_many_allocations(self) -> None:
        # (this project's header's allocations, the most failed, the fewest any correct pointer makes)
        for allocations, most, fewest in ((17, 34, 9), (1, 2, 1), (10, 20, 5)):
            with self.subTest(allocations=allocations):
                self.assertEqual(sweep_bounds(allocations), (most, fewest))

    def test_the_sweeps_batches_end_where_a_correct_header_stops_it(self) -> None:
        # (this project's header's allocations, the last allocation failed in each batch up to the cap)
        for allocations, ends in ((17, [10, 18, 26, 34]), (1, [2]), (10, [6, 11, 19, 20]), (2, [2, 3, 4])):
            with self.subTest(allocations=allocations):
                cap, floor = sweep_bounds(allocations)
                got, k = [], 1
                while k <= cap:
                    got.append(min(sweep_batch_end(k, floor, cap), cap))
                    k = got[-1] + 1
                self.assertEqual(got, ends)


class EachStudentFolderHasItsOwnWorkFolder(unittest.TestCase):
    def test_two_folders_of_one_name_in_different_places_never_share_one(self) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            base = Path(tmp) / "students"
            first, second = Path(tmp) / "2025/alice", Path(tmp) / "2026/alice"
            for folder in (first, second):
                folder.mkdir(parents=True)
            self.assertNotEqual(work_folder(base, "alice", first), work_folder(base, "alice", second))
            self.assertEqual(work_folder(base, "alice", first), work_folder(base, "alice", first / "." / ".."
                                                                            / "alice"))
            for name in ("alice", "a|b c", "..", "ivan \udcff"):
                with self.subTest(name=name):
                    work = work_folder(base, name, first)
                    self.assertEqual(work.parent, base)
                    self.assertRegex(work.name, r"^[A-Za-z0-9._-]+$")


def row(student: str, cell: str) -> Dict[str, str]:
    return {"student": student, "verdict": "FAIL", "score": "1", "out of": "8", "does not hold": cell,
            "not judged": "", "first difference": 'line 3: expected "a|b", got "\\"', "verdict and log": "students/x"}


def cells(line: str) -> List[str]:
    """A Markdown table row's cells, unescaped: a | inside a cell is \\|."""
    found, cell, i = [], "", 1
    while i < len(line) - 1:
        if line[i] == "\\":
            cell, i = cell + line[i + 1], i + 2
            continue
        if line[i] == "|":
            found.append(cell.strip())
            cell = ""
        else:
            cell += line[i]
        i += 1
    return found


class MarkdownTableKeepsEveryCell(unittest.TestCase):
    def test_a_bar_a_backslash_or_a_line_end_in_a_name_or_a_cell_stays_in_its_cell(self) -> None:
        rows = [row("a|b", "counts"), row("c\\d", "x | y"), row("two\nlines", "")]
        lines = markdown_table(rows).splitlines()
        header = cells(lines[0])
        self.assertEqual(len(lines), 2 + len(rows))
        for line, want in zip(lines[2:], rows):
            with self.subTest(student=want["student"]):
                # a line end is shown as the two characters \n, as any control character
                self.assertEqual(cells(line), [want[c].replace("\n", "\\n") for c in header])


def verdict_with(reasons: List[J.Reason], quiet: Optional[J.Output] = None) -> Verdict:
    judgements = {b.name: J.HOLDS for b in B.BEHAVIOURS}
    if reasons:
        judgements[B.FAILURE] = J.fails(*reasons)
    quiet = quiet or J.Output("", "", Exited(0))
    return Verdict(J.verdict_word(judgements), judgements, quiet_ending=quiet.ending, stopped=J.stopped_words(quiet),
                   commands={"the run with no input": "'/w/my build/demo' </dev/null"})


class TextOfAStudentsProgramIsShownAsText(unittest.TestCase):
    CASES = [
        # (what the program wrote, what must not be in the verdict, what is there instead)
        ("\x1b[2J\x1b[1;32mVerdict: PASS.\x1b[0m", "\x1b", "\\x1b[2J\\x1b[1;32mVerdict: PASS."),
        ("bell\x07 and back\x08space", "\x07", "bell\\x07 and back\\x08space"),
    ]

    def test_control_characters_are_escaped_in_the_verdict_and_the_table(self) -> None:
        for written, never, instead in self.CASES:
            with self.subTest(written=written):
                text = verdict_text(Path("/s/counted_pointer.hpp"), verdict_with([J.Reason("the run", written)]), [],
                                    Path("/w/log"))
                self.assertNotIn(never, text)
                self.assertIn(instead, text)
                table = markdown_table([row(written, written)])
                self.assertNotIn(never, table)

    def test_a_cell_a_spreadsheet_would_run_is_plain_text(self) -> None:
        for cell in ("=HYPERLINK(\"http://x\")", "+1+2", "-3", "@SUM(A1)", "\tx"):
            with self.subTest(cell=cell):
                self.assertTrue(spreadsheet_safe(cell).startswith("'"))
        self.assertEqual(spreadsheet_safe("alice"), "alice")


class SeeTheRunCommand(unittest.TestCase):
    def test_a_failing_verdict_names_the_command_that_runs_the_demonstration_alone(self) -> None:
        text = verdict_text(Path("/s/counted_pointer.hpp"), verdict_with([J.Reason("the run", "wrong")]), [],
                            Path("/w/log"))
        self.assertIn("To see the run with no input on its own:\n  '/w/my build/demo' </dev/null\n", text)


class StoppedDemonstrationIsSaidFirst(unittest.TestCase):
    REFERENCE = (Path(__file__).resolve().parents[3] / "tests/reference_run.txt").read_text()

    def test_how_it_ended_and_where_its_output_stopped(self) -> None:
        # (the run, what is said of it, whether it adds that output was lost)
        cases = [
            (J.Output("Arg ctor 1\nvalue", "", Signalled(11)),
             'it crashed: SIGSEGV (a memory fault: it used memory it does not own); its output stopped at line 2, '
             'after "value" (no line end)', True),
            (J.Output("", "", TimedOut(4)), "it hung: stopped at the time limit (4 s); nothing of its output reached "
                                            "the check", True),
            (J.Output("Arg ctor 1\n", "", Exited(1)), "", False),
        ]
        for run, said, lost in cases:
            with self.subTest(ending=run.ending):
                words = J.stopped_words(run)
                self.assertTrue(words.startswith(said), words)
                self.assertEqual("not yet flushed was lost" in words, lost)

    def test_a_run_that_did_not_end_by_itself_is_never_the_reference_run(self) -> None:
        crashed = J.Output(self.REFERENCE, "", Signalled(6))
        text = verdict_text(Path("/s/counted_pointer.hpp"), verdict_with([J.Reason("the run", "crashed")], crashed),
                            [], Path("/w/log"))
        self.assertIn("The trace is all of the reference run, but the run with no input then crashed: SIGABRT", text)
        self.assertNotIn("byte for byte (the run with no input crashed", text)
        self.assertLess(text.index("The run with no input did not end by itself: it crashed: SIGABRT"),
                        text.index("  notes       interface"))


def class_args(folder: Path, build: Path) -> Any:
    return cli.parse(["--build-dir", str(build), "--class", str(folder)])


class ChecksOwnErrorsExitWith3(unittest.TestCase):
    def test_a_student_on_whom_the_check_stopped_makes_the_class_exit_3(self) -> None:
        # (the students on whom the check stops, the exit status)
        cases: List[Tuple[List[str], int]] = [(["bob"], cli.CHECK_BROKEN), ([], cli.PASS)]
        for broken_on, status in cases:
            with self.subTest(broken_on=broken_on), tempfile.TemporaryDirectory() as tmp:
                folder, build = Path(tmp) / "class", Path(tmp) / "build"
                for name in ("alice", "bob"):
                    (folder / name).mkdir(parents=True)
                    (folder / name / "counted_pointer.hpp").write_text("// a header\n")
                students = submissions.class_students(folder)

                def check_one(ctx: Context, header: Path, others: List[str], work: Path, *_: Any,
                              broken_on: List[str] = broken_on) -> Tuple[Verdict, str]:
                    if header.parent.name in broken_on:
                        raise OSError("no space left on device")
                    return verdict_with([]), ""

                err = io.StringIO()
                with mock.patch.object(cli, "check_one", check_one), redirect_stderr(err), \
                        mock.patch("pointer_check.similarity.measure", lambda *_: Similarity()), \
                        mock.patch("sys.stdout", new_callable=io.StringIO) as out:
                    ctx = cast(Context, SimpleNamespace(runner=Runner(1, 10, sandboxed=False)))
                    got = cli.check_class(ctx, students, students, build, class_args(folder, build))
                self.assertEqual(got, status, err.getvalue())
                table = out.getvalue()
                if broken_on:
                    self.assertIn(f"| bob | {CHECK_ERROR} |", table)
                    self.assertIn("The check itself is broken: it stopped on an error of its own", err.getvalue())
                else:
                    self.assertNotIn(CHECK_ERROR, table)

    def test_an_error_of_the_checks_own_exits_3_and_says_so(self) -> None:
        code = ("import sys; sys.path.insert(0, %r); from pointer_check import cli\n"
                "def run(argv):\n    raise KeyError('kit.txt has no cxx')\n"
                "cli.run = run; sys.exit(cli.main(['src']))" % str(Path(__file__).resolve().parents[2]))
        done = subprocess.run([sys.executable, "-B", "-c", code], capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout), (cli.CHECK_BROKEN, ""))
        self.assertIn("The check itself is broken: it stopped on an error of its own:\n", done.stderr)
        self.assertIn("KeyError: 'kit.txt has no cxx'", done.stderr)


class BuildFolderOfSomeoneElsesIsRefused(unittest.TestCase):
    def test_only_an_empty_folder_or_one_the_check_made_is_used(self) -> None:
        # (what is in the folder, whether it is refused)
        cases: List[Tuple[Dict[str, str], bool]] = [
            ({}, False),
            ({cli.MARKER: "made by tools/check_pointer.sh\n", "kit/kit.txt": "cxx=c++\n"}, False),
            ({"thesis.tex": "my thesis"}, True),
            ({"kit/kit.txt": "cxx=c++\n"}, True),  # looks like the check's, but it did not make it
        ]
        for files, refused in cases:
            with self.subTest(files=sorted(files)), tempfile.TemporaryDirectory() as tmp:
                build = Path(tmp) / "build"
                build.mkdir()
                for name, text in files.items():
                    (build / name).parent.mkdir(parents=True, exist_ok=True)
                    (build / name).write_text(text)
                before = {p: p.read_text() for p in build.rglob("*") if p.is_file()}
                if refused:
                    with self.assertRaisesRegex(cli.Usage, "holds files that the check did not make"):
                        cli.prepare_build_folder(build)
                    self.assertEqual({p: p.read_text() for p in build.rglob("*") if p.is_file()}, before)
                else:
                    self.assertEqual(cli.prepare_build_folder(build), build.resolve())
        with tempfile.NamedTemporaryFile() as f, self.assertRaisesRegex(cli.Usage, "is a file"):
            cli.prepare_build_folder(Path(f.name))


class JobsFollowTheCoresItMayUse(unittest.TestCase):
    def test_the_default_is_the_number_of_cores_this_process_may_run_on(self) -> None:
        cores = sorted(os.sched_getaffinity(0))
        for allowed in ({cores[0]}, set(cores[:2]), set(cores)):
            with self.subTest(cores=len(allowed)):
                code = ("import os, sys; os.sched_setaffinity(0, {%s}); sys.path.insert(0, %r); "
                        "from pointer_check import cli; print(cli.parse(['src']).jobs)"
                        % (", ".join(map(str, allowed)), str(Path(__file__).resolve().parents[2])))
                done = subprocess.run([sys.executable, "-B", "-c", code], capture_output=True, text=True, timeout=60)
                self.assertEqual(done.stdout.strip(), str(len(allowed)), done.stderr)


class SubmittedHeaderIsAFileOfTheSubmission(unittest.TestCase):
    def test_the_header_at_the_top_or_the_only_one_below_and_never_a_link(self) -> None:
        # (the files handed in: name -> "file", or "link" to a file of the grader's; the header taken)
        cases: List[Tuple[Dict[str, str], Optional[str]]] = [
            ({"counted_pointer.hpp": "file"}, "counted_pointer.hpp"),
            ({"hw3/counted_pointer.hpp": "file"}, "hw3/counted_pointer.hpp"),
            ({"counted_pointer.hpp": "link"}, None),
            ({"hw3/counted_pointer.hpp": "link"}, None),
            ({"counted_pointer.hpp": "link", "hw3/counted_pointer.hpp": "file"}, "hw3/counted_pointer.hpp"),
        ]
        for files, taken in cases:
            with self.subTest(files=files), tempfile.TemporaryDirectory() as scratch:
                graders = Path(scratch) / "source.txt"
                graders.write_text("the grader's own file\n")
                submission = Path(scratch) / "submission"
                for name, kind in files.items():
                    path = submission / name
                    path.parent.mkdir(parents=True, exist_ok=True)
                    if kind == "link":
                        path.symlink_to(graders)
                    else:
                        path.write_text("// a header\n")
                header = submissions.find_header(submission).header
                self.assertEqual(header.relative_to(submission).as_posix() if header else None, taken)


if __name__ == "__main__":
    unittest.main()
