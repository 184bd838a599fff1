"""The step-through recorder and what it records, without a browser.

The expected counts, output and pauses come from the reference run
(tests/reference_run.txt) and the walkthrough's tables (docs/walkthrough.md),
never from the recorded run itself. The recordings are made once into
STEP_THROUGH_TEST_BUILD (default: a folder under build/) and shared by the
test processes, which take turns at it."""
import contextlib
import io
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path
from typing import Callable, Dict, List, NamedTuple, Optional, Tuple

import recorded
import step_through
from pointer_check import sandbox

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
REFERENCE = (ROOT / "tests" / "reference_run.txt").read_text(encoding="utf-8")
PAUSE = re.compile(r"\[pause [1-5]\]")
CORPUS = ROOT / "tools" / "pointer_check" / "tests" / "corpus"
FAULTY = CORPUS / "announces_silent_release"
# Its copy constructor forgets to raise the count: the value is deleted while
# holders remain, and the program dies of what follows.
USE_AFTER_FREE = CORPUS / "copy_forgets_count"
BUILD = Path(os.environ.get("STEP_THROUGH_TEST_BUILD", ROOT / "build" / "step-through-tests"))
RELEASE_LINE = "Destructing counted pointer"


def own(library: str = "libstdc++") -> recorded.Run:
    return step_through.own_run(BUILD, 60, library)


# The standard libraries the run is recorded with: each records the same
# counts, holders and output.
LIBRARIES = ("libstdc++", "libc++")


def libraries_missing() -> Optional[str]:
    """Why libc++ cannot be built with here, or None."""
    if not shutil.which("clang++"):
        return "clang++ is not installed (Debian: clang libc++-dev libc++abi-dev)"
    return None


def count_line(line: str) -> Optional[Tuple[str, int]]:
    """(whose count, as the code names it; the count) of a trace line that
    prints a count, in each of its four spellings."""
    for pattern, holder in ((r"(\w+)\.cnt: (\d+)", None), (r"(\w+) refcount: (\d+)", None),
                            (r"refcount: (\d+)", "cp"), (r"refcount\[(\d+)\]: (\d+)", "vcp")):
        m = re.fullmatch(pattern, line)
        if m is None:
            continue
        if holder == "cp":  # print_line("refcount: ", cp.count())
            return "cp", int(m[1])
        if holder == "vcp":  # element I of vcp
            return f"vcp[{m[1]}]", int(m[2])
        return m[1], int(m[2])
    return None


def printed_counts() -> List[Tuple[str, int]]:
    """Every count the trace prints, in order. A pause may stand between a
    banner and the count line after it."""
    lines = [ln for piece in PAUSE.split(REFERENCE) for ln in piece.split("\n")]
    return [c for c in map(count_line, lines) if c is not None]


class RecordedCountsAgreeWithTheTrace(unittest.TestCase):
    def test_each_printed_count_is_the_count_recorded_for_its_holder(self) -> None:
        for library in LIBRARIES:
            with self.subTest(library=library):
                if library == "libc++" and libraries_missing():
                    self.skipTest(str(libraries_missing()))
                run = own(library)
                self.assertEqual(run["output"], PAUSE.sub("", REFERENCE))
                seen = []
                for k, step in enumerate(run["steps"]):
                    for line in recorded.new_output(run, k).split("\n"):
                        read = count_line(line)
                        if read is None:
                            continue
                        with self.subTest(step=k + 1, line=line):
                            named = [h for h in step["holders"] if h["name"] == read[0]]
                            self.assertEqual(len(named), 1, f"holders named {read[0]}: {named}")
                            self.assertEqual(named[0]["count"], read[1])
                        seen.append(read)
                self.assertEqual(seen, printed_counts(), "every count the trace prints, in its order")

    def test_the_holders_of_each_value_are_as_many_as_its_count(self) -> None:
        run = own()
        for k, step in enumerate(run["steps"]):
            for value in step["values"]:
                holders = [h for h in step["holders"] if h.get("value") == value["id"]]
                with self.subTest(step=k + 1, value=value["shown"]):
                    self.assertEqual(len(holders), value["count"])
                    self.assertEqual({h["count"] for h in holders}, {value["count"]})
            self.assertFalse([h for h in step["holders"] if "value" not in h], f"step {k + 1}: a holder not read")


class RecordedOutputIsTheProgramsOwn(unittest.TestCase):
    def test_the_run_writes_the_reference_run_and_ends_well(self) -> None:
        run = own()
        self.assertEqual(run["output"], PAUSE.sub("", REFERENCE))
        self.assertEqual(run["steps"][-1]["output"], len(run["output"]))
        self.assertEqual((run["exit status"], run["errors"]), (0, ""))
        self.assertEqual(run["unseen"], [])

    def test_each_pause_has_written_what_the_reference_run_shows_before_it(self) -> None:
        run = own()
        pieces = PAUSE.split(REFERENCE)
        pauses = recorded.pause_steps(run)
        self.assertEqual([run["steps"][k]["event"] for k in pauses], [f"pause {n}" for n in range(1, 6)])
        for n, k in enumerate(pauses, start=1):
            with self.subTest(pause=n):
                self.assertEqual(recorded.output_so_far(run, k), "".join(pieces[:n]))
                self.assertEqual(run["steps"][k]["stack"][-1]["function"], "wait_for_key")

    def test_output_so_far_only_grows(self) -> None:
        written = [s["output"] for s in own()["steps"]]
        self.assertEqual(written, sorted(written))


class ReleasesAreTheTracesReleases(unittest.TestCase):
    def test_each_release_message_follows_a_last_holders_destructor(self) -> None:
        run = own()
        releases = [k for k, s in enumerate(run["steps"]) if s.get("event") == "release"]
        self.assertEqual(len(releases), PAUSE.sub("", REFERENCE).count(RELEASE_LINE + "\n"))
        for k in releases:
            with self.subTest(step=k + 1):
                going = [h for h in run["steps"][k]["holders"] if h.get("going")]
                self.assertEqual([h["count"] for h in going], [1])
                self.assertTrue(recorded.new_output(run, k + 1).startswith(RELEASE_LINE))

    def test_every_value_is_released_once_and_none_is_left(self) -> None:
        run = own()
        made = {v["id"] for s in run["steps"] for v in s["values"]}
        released = [v["id"] for s in run["steps"] for v in s.get("released", [])]
        self.assertEqual(sorted(released), sorted(made))
        self.assertEqual(run["steps"][-1]["values"], [])


# --- every copy and destruction ---------------------------------------------------

TRACED = re.compile(r"(Arg ctor|Cpy ctor|Destor) (-?\d+)")
# What each of the element's trace lines says was done.
TRACED_DID = {"Arg ctor": "made", "Cpy ctor": "copied", "Destor": "destroyed"}


def walkthrough_insertions() -> List[int]:
    """The walkthrough's table of the ten insertions: how many elements each
    copies across as the vector grows."""
    text = (ROOT / "docs" / "walkthrough.md").read_text(encoding="utf-8")
    rows = re.findall(r"^\| (\d) \| [\d →]+ \| (\d+) \| `refcount", text, re.M)
    return [int(across) for _, across in rows]


class EveryCopyAndDestructionIsAStep(unittest.TestCase):
    def test_each_traced_construction_and_destruction_is_a_step_of_its_own(self) -> None:
        run = own()
        lines = [ln for piece in PAUSE.split(REFERENCE) for ln in piece.split("\n")]
        expected = [m.groups() for m in map(TRACED.fullmatch, lines) if m]
        steps = [(k, s) for k, s in enumerate(run["steps"]) if s.get("did", {}).get("class") == "Tracer" and
                 s["did"]["what"] != "made empty"]
        self.assertEqual(len(steps), len(expected), "a step for each of the trace's lines of them")
        for (k, step), (kind, val) in zip(steps, expected):
            with self.subTest(step=k + 1, line=f"{kind} {val}"):
                # Its own line alone: a release message before it has a step of its own.
                self.assertEqual(recorded.new_output(run, k), f"{kind} {val}\n")
                self.assertEqual((step["did"]["what"], step["did"]["val"]), (TRACED_DID[kind], int(val)))

    def test_each_release_message_is_a_step_of_its_own_before_its_values_destruction(self) -> None:
        run = own()
        messages = [k for k in range(len(run["steps"])) if RELEASE_LINE in recorded.new_output(run, k)]
        self.assertEqual(len(messages), PAUSE.sub("", REFERENCE).count(RELEASE_LINE + "\n"))
        for k in messages:
            with self.subTest(step=k + 1):
                self.assertEqual(recorded.new_output(run, k), RELEASE_LINE + "\n")
                # The pointer's own step: what it wrote before its traced value goes, or its destructor's
                # end for a value that is not traced.
                self.assertEqual(run["steps"][k]["did"]["class"], "counted_ptr")
                self.assertIn(run["steps"][k]["did"]["what"], ("wrote", "destroyed"))

    def test_each_push_back_shows_its_temporary_its_element_and_the_copies_as_the_vector_grows(self) -> None:
        run = own()
        line = line_of(run, "vcp.push_back(")
        across = walkthrough_insertions()
        self.assertEqual(len(across), 10, "the walkthrough's table of the ten insertions")
        # The fine steps of each run of the line, one run after another.
        runs: List[List[recorded.Step]] = []
        for k, step in enumerate(run["steps"]):
            if step["line"] == line and "did" not in step:
                runs.append([])
            elif step["line"] == line and runs:
                runs[-1].append(step)
        self.assertEqual(len(runs), 10)
        for i, (done, copied) in enumerate(zip(runs, across)):
            with self.subTest(insertion=i):
                kinds = [(s["did"]["what"], s["did"]["class"]) for s in done]
                # The temporary, the element made from it, each element
                # copied across and destroyed where it was, the temporary gone.
                self.assertEqual(kinds.count(("copied", "counted_ptr")), 2 + copied)
                self.assertEqual(kinds.count(("destroyed", "counted_ptr")), 1 + copied)
                self.assertEqual(kinds[0], ("copied", "counted_ptr"))
                self.assertEqual(kinds[-1], ("destroyed", "counted_ptr"))
                counts = [s["values"][0]["count"] for s in done]
                self.assertEqual(counts[0], i + 2, "the temporary raises the count")
                self.assertEqual(counts[-1], i + 2, "the line adds one holder in all")
                for before, after, (what, _) in zip([i + 1] + counts, counts, kinds):
                    self.assertEqual(after - before, 1 if what == "copied" else -1, f"{what}: {before} → {after}")

    def test_the_end_of_the_try_block_destroys_its_holders_last_made_first(self) -> None:
        run = own()
        opened = line_of(run, "try {")
        source = run["source"]
        closed = next(k + 1 for k in range(opened, len(source)) if source[k].strip().startswith("} catch"))
        declared = re.findall(r"counted_ptr<\w+(?:::\w+)?> (cp\d?)\b", "\n".join(run["source"][opened:closed - 1]))
        gone = [s["did"]["name"] for s in run["steps"] if s["line"] == closed and
                (s.get("did", {}).get("what"), s.get("did", {}).get("class")) == ("destroyed", "counted_ptr")]
        self.assertEqual(gone, declared[::-1])
        self.assertTrue(all(s["block opened at"] == opened for s in run["steps"] if s["line"] == closed))

    def test_variables_are_shown_in_the_order_they_are_declared(self) -> None:
        run = own()
        step = run["steps"][recorded.pause_steps(run)[4]]
        main = next(f for f in step["stack"] if f["function"] == "main")
        body = "\n".join(run["source"][line_of(run, "int main()"):])

        def declared(name: str) -> int:
            found = re.search(rf"\b{re.escape(name)}\b( =|\{{|;)", body)
            assert found is not None, name
            return found.start()

        order = sorted(main["variables"], key=lambda v: declared(v["name"]))
        self.assertEqual([v["name"] for v in main["variables"]], [v["name"] for v in order])
        self.assertEqual([h["id"] for h in step["holders"]], sorted(h["id"] for h in step["holders"]),
                         "holders in the order they were made")


# --- the walkthrough's tables -------------------------------------------------------

Table = Dict[str, Tuple[int, Tuple[str, ...]]]


def walkthrough_tables() -> Dict[str, Table]:
    """Each "value | count | holders" table of the walkthrough, by the
    heading it stands under: value -> (count, holders sorted)."""
    tables: Dict[str, Table] = {}
    heading = ""
    rows: Optional[Table] = None
    for line in (ROOT / "docs" / "walkthrough.md").read_text(encoding="utf-8").splitlines():
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
            rows = None
        elif line.startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if cells == ["value", "count", "holders"]:
                rows = tables.setdefault(heading, {})
            elif rows is not None and cells[0] not in ("(none)",) and not set(cells[0]) <= {"-"}:
                holders = tuple(sorted(h.strip().strip("`") for h in cells[2].split(",")))
                rows[cells[0].strip("`")] = (int(cells[1]), holders)
        else:
            rows = None if line.strip() else rows
    return tables


def line_of(run: recorded.Run, code: str) -> int:
    lines = [k + 1 for k, text in enumerate(run["source"]) if text.strip().startswith(code)]
    assert len(lines) == 1, f"{code!r} is on {len(lines)} lines of the driver"
    return lines[0]


def is_line_step(step: recorded.Step) -> bool:
    return "did" not in step and "inside" not in step


def step_after_line(run: recorded.Run, code: str) -> int:
    """The line step after the first one at the driver's line that starts
    with `code`: the moment that line has been done (what was done inside
    it is passed over)."""
    line = line_of(run, code)
    at = next(k for k, s in enumerate(run["steps"]) if s["line"] == line)
    return next(k for k in range(at + 1, len(run["steps"])) if is_line_step(run["steps"][k]))


def after_line(code: str) -> Callable[[recorded.Run], int]:
    return lambda run: step_after_line(run, code)


def at_pause(n: int) -> Callable[[recorded.Run], int]:
    return lambda run: recorded.pause_steps(run)[n - 1]


# The moments the walkthrough's tables show, each as a step of the run.
MOMENTS: Dict[str, Callable[[recorded.Run], int]] = {
    "Deepest inside `f3`, just after `cp3 = cp2`": after_line("cp3 = cp2;"),
    **{f"At pause {n}": at_pause(n) for n in range(1, 6)},
    "After the four holders are made": after_line("counted_ptr<Tracer> cp4 = cp3;"),
    "After `cp3 = cp1`": after_line("cp3 = cp1;"),
    "After `cp4 = cp1`: value 6 released": after_line("cp4 = cp1;"),
    "At the end": lambda run: len(run["steps"]) - 1,
}


class WalkthroughTablesAreTheRecordedRun(unittest.TestCase):
    def test_each_table_of_holders_is_the_recorded_state_at_its_moment(self) -> None:
        run = own()
        tables = walkthrough_tables()
        self.assertEqual(sorted(tables), sorted(MOMENTS), "each table is tied to a moment of the run, and each "
                                                          "moment has its table")
        for heading, moment in MOMENTS.items():
            k = moment(run)
            held = {value: (count, tuple(sorted(names))) for value, count, names in recorded.holdings(run["steps"][k])}
            with self.subTest(heading=heading, step=k + 1):
                self.assertEqual(held, tables[heading])


# --- comparing two runs ---------------------------------------------------------------


class FaultsAreFoundWhereRunsPart(unittest.TestCase):
    def test_a_run_has_no_fault_and_no_note_against_itself(self) -> None:
        found = recorded.compare(own(), json.loads(json.dumps(own())))
        self.assertEqual((found["faults"], found["notes"], found["first fault"]), ([], [], None))

    def test_a_changed_count_holder_output_or_end_is_a_fault_at_its_step(self) -> None:
        base = own()
        at = recorded.pause_steps(base)[2]  # pause 3: "test" is held eleven times
        line_steps = [k for k, s in enumerate(base["steps"]) if "did" not in s and s.get("event") != "release"]
        line_before = max(k for k in line_steps if k < at)
        cases = []
        counted = json.loads(json.dumps(base))
        counted["steps"][at]["values"][0]["count"] += 1
        cases.append(("count", counted, at))  # 11 holders, but count 12: a fault of the run's own
        holders = json.loads(json.dumps(base))
        holders["steps"][at]["holders"][0]["name"] = "elsewhere"
        cases.append(("holders", holders, line_before))  # charged to the line that ran before the stop
        written = json.loads(json.dumps(base))
        written["output"] = written["output"][:at] + "x" + written["output"][at + 1:]
        # The changed character is written by the line that begins at the
        # line step before the first line step that has written it.
        written_by = next(k for k in line_steps if base["steps"][k]["output"] > at)
        cases.append(("output", written, max(k for k in line_steps if k < written_by)))
        shorter = json.loads(json.dumps(base))
        del shorter["steps"][at + 1:]
        cases.append(("the way through the driver", shorter, at))
        for what, other, step in cases:
            with self.subTest(what=what):
                d = recorded.compare(other, base)["first fault"]
                self.assertIsNotNone(d)
                assert d is not None
                self.assertEqual((d["step"], d["what"][0]), (step + 1, what))

    def test_a_difference_inside_a_line_that_ends_the_same_is_a_harmless_note(self) -> None:
        base = own()
        moved = json.loads(json.dumps(base))
        k = next(k for k, s in enumerate(moved["steps"]) if s.get("did", {}).get("what") == "copied" and
                 s.get("inside", "").startswith("std::vector<"))
        moved["steps"][k]["did"]["what"] = "moved"
        found = recorded.compare(moved, base)
        self.assertEqual(found["faults"], [])
        self.assertEqual([(n["step"], n["what"]) for n in found["notes"]], [(k + 1, "moved")])
        self.assertIn("by moving where the other run copies", found["notes"][0]["why"])


# Students' headers written otherwise, each recorded in the sandbox and
# compared with this project's run: correct ones (no fault, to the end) and
# faulty ones (the first fault is their own fault, where it first shows).
HEADERS = HERE / "test_headers"
CORRECT = (HEADERS / "moves_that_hand_over", HEADERS / "copy_and_swap", HEADERS / "shared_ptr_inside",
           HEADERS / "atomic_count", CORPUS / "malloc_and_placement_new")


class Faulty(NamedTuple):
    folder: Path
    what: str  # the kind of the first fault
    line: str  # the driver's line it is at, as the code starts
    says: str  # what the fault's sentence holds


FAULTY_HEADERS = (
    # The assignment forgets to lower a shared old count: cp3 = cp1 leaves Tracer 6 with one holder, count 2.
    Faulty(HEADERS / "assignment_forgets_shared_decrement", "count", "cp3 = cp1;", "Tracer 6: 1 holder, but count 2."),
    # The copy constructor forgets to raise the count: cp2's copy leaves two holders at count 1.
    Faulty(USE_AFTER_FREE, "count", "const counted_ptr<T> cp2 = cp1;", "Tracer 99: 2 holders, but count 1."),
    # The assignment releases the old value through its copy's destructor, which announces it.
    Faulty(FAULTY, "output", "cp3 = cp2;", "writes other output"),
)
# What the debugger says, which no page may show.
DEBUGGER_WORDS = re.compile(r"Cannot access memory|<error|The program being debugged|GDB|gdb")


# The recordings' time limit: a header's run takes seconds at rest, and more
# than a minute on a machine at twice its cores' load.
RECORDING_SECONDS = "300"
Recording = Tuple[int, recorded.Run, Dict[str, object], str]
_recordings: Dict[Path, Recording] = {}


def record_header(folder: Path) -> Recording:
    """Records a header with the tool, once in this process: its exit
    status, its run, its comparison with this project's run, and its page."""
    if folder not in _recordings:
        with tempfile.TemporaryDirectory() as scratch:
            page, data = Path(scratch) / "page.html", Path(scratch) / "run.json"
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                status = step_through.main([str(folder), "--build-dir", str(BUILD), "-o", str(page), "--json",
                                            str(data), "--time-limit", RECORDING_SECONDS])
            text = page.read_text(encoding="utf-8")
            run = recorded.load(data)
        embedded = re.search(r'<script type="application/json" id="comparison">(.*?)</script>', text, re.S)
        assert embedded is not None
        _recordings[folder] = (status, run, json.loads(embedded[1]), text)
    return _recordings[folder]


class CorrectHeadersAreRecordedWithoutFault(unittest.TestCase):
    def test_each_is_recorded_to_the_end_with_no_fault_and_no_debuggers_words(self) -> None:
        problem = sandbox.unavailable()
        if problem:
            self.skipTest(problem)
        for folder in CORRECT:
            with self.subTest(header=folder.name):
                status, run, comparison, text = record_header(folder)
                self.assertEqual(status, 0, run.get("unsure"))
                self.assertEqual((run["exit status"], run["exit signal"]), (0, None))
                self.assertEqual(run["output"], PAUSE.sub("", REFERENCE))
                self.assertEqual(run["steps"][-1].get("event"), "end")
                self.assertEqual(comparison["faults"], [])
                self.assertIsNone(comparison["first fault"])
                self.assertEqual(run["unsure"], [])
                shown = json.dumps([s["holders"] for s in run["steps"]]) + json.dumps(comparison)
                self.assertIsNone(DEBUGGER_WORDS.search(shown))
                self.assertNotIn("<error", text)

    def test_a_holder_moved_from_is_shown_empty_not_unreadable(self) -> None:
        problem = sandbox.unavailable()
        if problem:
            self.skipTest(problem)
        _, run, _, _ = record_header(CORRECT[0])
        empty = [h for s in run["steps"] for h in s["holders"] if "empty" in h]
        self.assertTrue(empty, "the vector's moves leave holders moved from")
        self.assertEqual({h["empty"] for h in empty}, {"moved from"})
        self.assertFalse([h for s in run["steps"] for h in s["holders"] if "unreadable" in h])


class UnsureRecordingSaysSo(unittest.TestCase):
    def test_a_call_that_faults_on_a_holder_not_moved_from_makes_the_run_unsure_and_the_status_3(self) -> None:
        """The header's operator-> faults for a string, which only the
        recorder calls: the program runs to its end, and the recording says
        where it could not read the holder."""
        problem = sandbox.unavailable()
        if problem:
            self.skipTest(problem)
        status, run, _, _ = record_header(HEADERS / "arrow_faults_where_unused")
        self.assertEqual(status, step_through.UNSURE)
        self.assertEqual((run["exit status"], run["output"]), (0, PAUSE.sub("", REFERENCE)))
        self.assertTrue(run["unsure"])
        for unsure in run["unsure"]:
            holders = run["steps"][unsure["step"]]["holders"]
            self.assertTrue([h for h in holders if "unreadable" in h and h["type"] == "counted_ptr<std::string>"])
            self.assertIsNone(DEBUGGER_WORDS.search(unsure["what"]))


class FaultyHeadersNameTheirFirstFault(unittest.TestCase):
    def test_the_banners_fault_is_the_headers_own(self) -> None:
        problem = sandbox.unavailable()
        if problem:
            self.skipTest(problem)
        for case in FAULTY_HEADERS:
            with self.subTest(header=case.folder.name):
                status, run, comparison, _ = record_header(case.folder)
                self.assertEqual(status, 0)
                first = comparison["first fault"]
                assert isinstance(first, dict)
                self.assertEqual(first["what"][0], case.what)
                self.assertEqual(run["steps"][first["step"] - 1]["line"], line_of(run, case.line))
                self.assertIn(case.says, first["says"])
                self.assertIsNone(DEBUGGER_WORDS.search(json.dumps(comparison)))


class StudentsRunIsRecordedAndCompared(unittest.TestCase):
    def test_a_faulty_header_is_marked_where_it_first_leaves_this_projects_run(self) -> None:
        problem = sandbox.unavailable()
        if problem:
            self.skipTest(problem)
        with tempfile.TemporaryDirectory() as scratch:
            page, data = Path(scratch) / "page.html", Path(scratch) / "run.json"
            said = io.StringIO()
            with contextlib.redirect_stdout(said):
                status = step_through.main([str(FAULTY), "--build-dir", str(BUILD), "-o", str(page),
                                            "--json", str(data)])
            self.assertEqual(status, 0, said.getvalue())
            theirs = recorded.load(data)
            text = page.read_text(encoding="utf-8")
        embedded = re.search(r'<script type="application/json" id="comparison">(.*?)</script>', text, re.S)
        assert embedded is not None
        comparison = json.loads(embedded[1])
        d = comparison["first fault"]
        expected = PAUSE.sub("", REFERENCE)
        leaves = next(k for k in range(len(theirs["steps"]))
                      if not expected.startswith(recorded.output_so_far(theirs, k)))
        self.assertLessEqual(d["step"], leaves + 1, "marked no later than its output leaves the reference run")
        assignment = next(k + 1 for k, t in enumerate(theirs["source"]) if t.strip().startswith("cp3 = cp2;"))
        self.assertEqual(theirs["steps"][d["step"] - 1]["line"], assignment, "the assignment that announces")
        self.assertIn(f"first fault, against this project's counted_pointer.hpp: step {d['step']}", said.getvalue())

    def test_two_recordings_of_one_header_at_once_both_succeed(self) -> None:
        """They share the header's folder in the build folder, and take turns."""
        problem = sandbox.unavailable()
        if problem:
            self.skipTest(problem)
        with tempfile.TemporaryDirectory() as scratch:
            procs = [subprocess.Popen([str(ROOT / "tools" / "step_through.sh"), str(FAULTY), "--build-dir", str(BUILD),
                                       "-o", str(Path(scratch) / f"page{k}.html")], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True) for k in range(2)]
            said = [proc.communicate(timeout=600)[0] for proc in procs]
            self.assertEqual([proc.returncode for proc in procs], [0, 0], said)
            self.assertTrue(all((Path(scratch) / f"page{k}.html").is_file() for k in range(2)))


class BadHeadersAreRefused(unittest.TestCase):
    def test_a_header_that_does_not_build_fails_with_the_compilers_words_on_it(self) -> None:
        problem = sandbox.unavailable()
        if problem:
            self.skipTest(problem)
        with tempfile.TemporaryDirectory() as scratch:
            os.chmod(scratch, 0o755)  # the sandbox's user reads it
            header = Path(scratch) / "counted_pointer.hpp"
            text = (FAULTY / "counted_pointer.hpp").read_text(encoding="utf-8")
            header.write_text(text.replace("return *cnt; }", "return *cnt }"), encoding="utf-8")
            header.chmod(0o644)
            with contextlib.redirect_stderr(io.StringIO()) as said:
                status = step_through.main([str(header), "--build-dir", str(BUILD),
                                            "-o", str(Path(scratch) / "p.html")])
            self.assertEqual(status, 1)
            self.assertIn(f"{header}:", said.getvalue())
            self.assertIn("error", said.getvalue())
            self.assertFalse((Path(scratch) / "p.html").exists())

    def test_a_cpp20_header_builds_with_std_20_and_is_refused_as_cpp17_saying_so(self) -> None:
        problem = sandbox.unavailable()
        if problem:
            self.skipTest(problem)
        header = CORPUS / "cpp20_concepts"
        with tempfile.TemporaryDirectory() as scratch:
            cases: Tuple[Tuple[List[str], int, str], ...] = (([], 1, "as C++17; --std chooses another"),
                                                             (["--std", "20"], 0, ""))
            for extra, status, said_part in cases:
                with self.subTest(std=extra), contextlib.redirect_stderr(io.StringIO()) as said, \
                        contextlib.redirect_stdout(io.StringIO()):
                    page = Path(scratch) / f"page{len(extra)}.html"
                    self.assertEqual(step_through.main([str(header), "--build-dir", str(BUILD), "-o", str(page),
                                                        *extra]), status, said.getvalue())
                    self.assertIn(said_part, said.getvalue())
                    self.assertEqual(page.exists(), status == 0)

    def test_a_folder_without_the_header_is_bad_use(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            for argument in (scratch, ""):
                with self.subTest(argument=argument), contextlib.redirect_stderr(io.StringIO()) as said:
                    self.assertEqual(step_through.main([argument, "--build-dir", str(BUILD)]), 2)
                    self.assertIn("no such header", said.getvalue())


class FaultsAreExplained(unittest.TestCase):
    def test_a_value_read_after_its_deletion_is_marked_and_the_signal_is_a_step(self) -> None:
        problem = sandbox.unavailable()
        if problem:
            self.skipTest(problem)
        with tempfile.TemporaryDirectory() as scratch:
            data = Path(scratch) / "run.json"
            with contextlib.redirect_stdout(io.StringIO()) as said:
                status = step_through.main([str(USE_AFTER_FREE), "--build-dir", str(BUILD), "-o",
                                            str(Path(scratch) / "page.html"), "--json", str(data)])
            self.assertEqual(status, 0, said.getvalue())
            theirs = recorded.load(data)
        # f2's copy does not raise the count: f3's cp3 = cp2 leaves it at 1, and
        # the end of f3 deletes Tracer 99 while f2's and f1's holders remain.
        deleted = [k for k, s in enumerate(theirs["steps"]) if any(v.get("deleted") for v in s["values"])]
        self.assertTrue(deleted, "no value marked deleted")
        first = theirs["steps"][deleted[0]]
        self.assertTrue(any(d.get("did", {}).get("what") == "destroyed" and d["did"]["class"] == "Tracer"
                            for d in theirs["steps"][:deleted[0]]), "marked only after its element was destroyed")
        self.assertIn("Tracer", [v["type"] for v in first["values"] if v.get("deleted")])
        self.assertIsNotNone(theirs["exit signal"], "the program dies of a signal")
        signals = [s["event"] for s in theirs["steps"] if str(s.get("event", "")).startswith("signal ")]
        self.assertEqual(len(signals), 1, "where it was when the signal came is a step")


class PathsWithSpaces(unittest.TestCase):
    def test_the_tool_records_from_a_clone_in_a_folder_whose_path_has_spaces(self) -> None:
        """The project's files the tool uses, copied under "My Courses/a clone",
        and run there with its build folder beside them."""
        with tempfile.TemporaryDirectory(prefix="step through ") as scratch:
            clone = Path(scratch) / "My Courses" / "a clone"
            parts = ("CMakeLists.txt", "cmake", "src", "tools/step_through.sh", "tools/step_through",
                     "tools/pointer_check", "tests/reference_run.txt")
            for part in parts:
                source, target = ROOT / part, clone / part
                target.parent.mkdir(parents=True, exist_ok=True)
                if source.is_dir():
                    shutil.copytree(source, target, ignore=shutil.ignore_patterns("node_modules", "__pycache__"))
                else:
                    shutil.copy2(source, target)
            out = clone / "build" / "step through" / "the run.html"
            done = subprocess.run([str(clone / "tools" / "step_through.sh"), "--build-dir", str(out.parent), "-o",
                                   str(out), "--json", str(out.with_suffix(".json"))], cwd=clone,
                                  capture_output=True, text=True, timeout=280)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            run = recorded.load(out.with_suffix(".json"))
            self.assertEqual(run["output"], PAUSE.sub("", REFERENCE))
            self.assertIn(str(out), done.stdout)
            self.assertTrue(out.is_file())


class PageCarriesItsRunAsData(unittest.TestCase):
    def test_the_page_embeds_the_run_written_alone_and_loads_nothing(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            page, data = Path(scratch) / "page.html", Path(scratch) / "run.json"
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(step_through.main(["--build-dir", str(BUILD), "-o", str(page), "--json", str(data)]),
                                 0)
            text = page.read_text(encoding="utf-8")
            alone = json.loads(data.read_text(encoding="utf-8"))
        embedded = re.search(r'<script type="application/json" id="recorded-run">(.*?)</script>', text, re.S)
        assert embedded is not None
        self.assertEqual(json.loads(embedded[1]), alone)
        # Only references within the page: the skip link's #step, an arrowhead's url(#head), the SVG namespace's name.
        outside = (r"(?:src|href)\s*=\s*(?!\"#)|url\((?!#)|@import|fetch\(|XMLHttpRequest|"
                   r"https?://(?!www\.w3\.org/2000/svg\b)")
        self.assertEqual(re.findall(outside, text), [])

    def test_a_run_of_another_format_is_refused(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            older = Path(scratch) / "older.json"
            older.write_text(json.dumps({**own(), "format": 1}), encoding="utf-8")
            with contextlib.redirect_stderr(io.StringIO()) as said:
                self.assertEqual(step_through.main(["--build-dir", str(BUILD), "--compare", str(older),
                                                    "-o", str(Path(scratch) / "p.html")]), 1)
            self.assertIn(f"recorded in format 1, not {recorded.FORMAT}: record it again", said.getvalue())
            self.assertFalse((Path(scratch) / "p.html").exists())

    def test_it_writes_over_no_file_of_someone_elses(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            for option in ("-o", "--json"):
                foreign = Path(scratch) / "notes.txt"
                foreign.write_text("mine\n", encoding="utf-8")
                with self.subTest(option=option), contextlib.redirect_stderr(io.StringIO()) as said:
                    self.assertEqual(step_through.main(["--build-dir", str(BUILD), option, str(foreign)]), 2)
                    self.assertIn("was not written by this tool", said.getvalue())
                    self.assertEqual(foreign.read_text(encoding="utf-8"), "mine\n")


if __name__ == "__main__":
    unittest.main()
