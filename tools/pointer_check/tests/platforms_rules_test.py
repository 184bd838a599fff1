"""The platforms' rules that need no build, on folders made here and
verdicts written out by hand: the one finder of a submission's header and
of a class's students (Gradescope's export too), the points file's
visibility, Gradescope's and PrairieLearn's results.json, GitHub
Classroom's workflow (its grading steps run as a runner would, on a kept
result), JUnit's times and points and the update of one student's suite,
the CSV's update, the class page's data, similarity's pairs, and the
install script that installs only what is missing."""
import csv
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1]))
from pointer_check import autograder, class_report, classroom, junit, prairielearn, similarity  # noqa: E402
from pointer_check import submissions as S  # noqa: E402
from pointer_check import behaviours as B  # noqa: E402
from pointer_check.endings import Exited  # noqa: E402
from pointer_check.feedback import View  # noqa: E402
from pointer_check.grading import PointsError, load_points, points_from, shown  # noqa: E402
from pointer_check.judging import ConsoleRun, Evidence, FaultRun, Judgement, Mark, Output, Reason, Verdict  # noqa: E402
from pointer_check.judging import probe_seconds  # noqa: E402
from pointer_check.reporting import COLUMNS, merged_cells, read_csv, row_of, write_csv  # noqa: E402
from pointer_check.trace import Difference  # noqa: E402
import classroom_runner  # noqa: E402

ROOT = HERE.parents[2]
NAMES = list(B.NAMES)
POINTS = points_from({"exact trace": 3, "no leaks": 2, NAMES[5]: 0}, "test")
TOTAL = 3 + 2 + 0 + 5  # eight behaviours, three of them given other points
DIFFERENCE = Difference(13, '"Destor 0"', '"Destructing counted pointer"')


def verdict(failing: Sequence[str] = (), unjudged: Sequence[str] = (), seconds: float = 0.0) -> Verdict:
    """A built header's verdict: these behaviours fail or are not judged,
    every other holds."""
    judgements = {}
    for name in NAMES:
        if name in failing:
            judgements[name] = Judgement(Mark.FAILS, (Reason("the run with no input", f"{name} went wrong"),))
        elif name in unjudged:
            judgements[name] = Judgement(Mark.NOT_JUDGED, (Reason("the runs at a console", "never observed"),))
        else:
            judgements[name] = Judgement(Mark.HOLDS)
    word = "FAIL" if failing else ("INCOMPLETE" if unjudged else "PASS")
    return Verdict(word, judgements, [], difference=DIFFERENCE if failing else None, quiet_ending=Exited(0),
                   seconds={name: seconds * (k + 1) for k, name in enumerate(NAMES)})


NOT_BUILDING = Verdict("DOES NOT BUILD", errors="counted_pointer.hpp:3:1: error: expected ';'")


def make(folder: Path, files: Dict[str, str], links: Dict[str, str] = {}) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if text == "/":
            path.mkdir(exist_ok=True)
        else:
            path.write_text(text)
    for name, target in links.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, folder / name)
    return folder


class Finder(unittest.TestCase):
    # (what, files (text, or "/" for a folder), links, the header found or None, words of why)
    CASES: List[Tuple[str, Dict[str, str], Dict[str, str], Optional[str], str]] = [
        ("at the top", {"counted_pointer.hpp": "x", "notes.txt": "n"}, {}, "counted_pointer.hpp", ""),
        ("one folder down", {"hw5/counted_pointer.hpp": "x"}, {}, "hw5/counted_pointer.hpp", ""),
        ("the top before a folder's", {"counted_pointer.hpp": "x", "old/counted_pointer.hpp": "y"}, {},
         "counted_pointer.hpp", ""),
        ("two folders down is not searched", {"a/b/counted_pointer.hpp": "x"}, {}, None, ""),
        ("one in each of two folders", {"a/counted_pointer.hpp": "x", "b/counted_pointer.hpp": "y"}, {}, None,
         "there are 2 files named counted_pointer.hpp (a/counted_pointer.hpp, b/counted_pointer.hpp)"),
        ("a link at the top is refused", {"secret.hpp": "s"}, {"counted_pointer.hpp": "/etc/hostname"}, None,
         "counted_pointer.hpp is a link"),
        ("a link at the top is passed over for a folder's header", {"hw/counted_pointer.hpp": "x"},
         {"counted_pointer.hpp": "/etc/hostname"}, "hw/counted_pointer.hpp", ""),
        ("a link one folder down is refused", {"hw/x": "x"}, {"hw/counted_pointer.hpp": "/etc/hostname"}, None,
         "hw/counted_pointer.hpp is a link"),
        ("a folder that is a link is not entered", {"elsewhere/counted_pointer.hpp": "x"}, {"hw": "elsewhere"},
         "elsewhere/counted_pointer.hpp", ""),
        ("a folder whose name begins with a dot is not searched", {".git/counted_pointer.hpp": "x"}, {}, None, ""),
        ("a folder named like the header is no header", {"counted_pointer.hpp": "/"}, {}, None, ""),
    ]

    def test_top_or_one_folder_down_never_a_link(self) -> None:
        for what, files, links, header, why in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                folder = make(Path(scratch) / "sub mission", files, links)
                if what == "a folder that is a link is not entered":
                    # the only real header is one folder down through the link's target
                    os.rename(folder / "elsewhere", Path(scratch) / "elsewhere")
                    os.unlink(folder / "hw")
                    os.symlink(Path(scratch) / "elsewhere", folder / "hw")
                    header = None
                found = S.find_header(folder)
                self.assertEqual(found.header, folder / header if header else None)
                self.assertIn(why, found.why)
                if not why:
                    self.assertEqual(found.why, "")

    def test_what_is_handed_in_besides_the_header(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            folder = make(Path(scratch), {"hw5/counted_pointer.hpp": "x", "hw5/notes.txt": "n", "README.md": "r",
                                          "data/": "/", S.METADATA: "m"})
            found = S.find_header(folder)
            self.assertEqual(S.handed_in(folder, found.header), ["README.md", "data/", "hw5/notes.txt"])


METADATA = """\
---
submission_1001:
  :submitters:
  - :name: Amy Adams
    :sid: '1001'
    :email: amy@example.edu
  :created_at: 2025-01-10 10:00:00.000000000 -08:00
  :score: 7.0
submission_1002:
  :submitters:
  - :name: "Bo \\"Bobby\\" Brown"
    :sid: '1002'
  - :name: 'Cy O''Neil'
    :sid: '1003'
  :status: processed
submission_1003:
  :created_at: 2025-01-11 10:00:00.000000000 -08:00
"""


class ClassFolder(unittest.TestCase):
    def test_folders_flat_files_links_and_what_is_not_a_student(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            folder = make(Path(scratch) / "class of 2026", {
                "amy/hw5/counted_pointer.hpp": "a", "bob smith/counted_pointer.hpp": "b",
                "carl_12345_counted_pointer.hpp": "c", "dan-counted_pointer.hpp": "d",
                "eve_777_counted_pointer-1.hpp": "e", "fay_counted_pointer.hpp": "f1",
                "fay_counted_pointer-2.hpp": "f2", "grades.csv": "g", ".hidden/counted_pointer.hpp": "h",
                "ian/notes.txt": "i"}, {"jo": "/etc"})
            students = S.class_students(folder)
            got = [(s.name, s.key, s.flat, s.found.header.name if s.found.header else None) for s in students]
            self.assertEqual(got, [
                ("amy", "amy", False, "counted_pointer.hpp"),
                ("bob smith", "bob smith", False, "counted_pointer.hpp"),
                ("carl_12345", "carl_12345_counted_pointer.hpp", True, "carl_12345_counted_pointer.hpp"),
                ("dan", "dan-counted_pointer.hpp", True, "dan-counted_pointer.hpp"),
                ("eve_777", "eve_777_counted_pointer-1.hpp", True, "eve_777_counted_pointer-1.hpp"),
                ("fay", "fay_counted_pointer-2.hpp", True, None),
                ("ian", "ian", False, None),
                ("jo", "jo", False, None),
            ])
            by = {s.name: s for s in students}
            self.assertIn("there are 2 files for fay", by["fay"].found.why)
            self.assertIn("is a link", by["jo"].found.why)
            self.assertEqual(by["carl_12345"].left_out(), [])  # the class's other files are not carl's
            self.assertEqual(by["amy"].left_out(), [])
            self.assertEqual([s.name for s in S.chosen(students, ["bob smith", "carl_12345_counted_pointer.hpp"])],
                             ["bob smith", "carl_12345"])
            with self.assertRaisesRegex(S.ClassError, "names no student of the class: zed"):
                S.chosen(students, ["amy", "zed"])

    def test_folders_that_are_not_a_class(self) -> None:
        for what, files, words in [
            ("one student's folder", {"counted_pointer.hpp": "x"}, "that is one student's folder"),
            ("a folder and a file of one student", {"kim/counted_pointer.hpp": "x", "kim_counted_pointer.hpp": "y"},
             "are both the student 'kim'"),
        ]:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                with self.assertRaisesRegex(S.ClassError, words):
                    S.class_students(make(Path(scratch), files))

    def test_gradescope_export_names_its_students(self) -> None:
        self.assertEqual(S.metadata_names(METADATA), {"submission_1001": ["Amy Adams"],
                                                      "submission_1002": ['Bo "Bobby" Brown', "Cy O'Neil"]})
        with tempfile.TemporaryDirectory() as scratch:
            folder = make(Path(scratch), {S.METADATA: METADATA, "submission_1001/counted_pointer.hpp": "a",
                                          "submission_1002/src/counted_pointer.hpp": "b",
                                          "submission_1003/notes.txt": "c",
                                          "submission_1004/counted_pointer.hpp": "d",
                                          "submission_1004/" + S.METADATA: ":submitters:\n- :name: Dee Dow\n"})
            students = S.class_students(folder)
            self.assertEqual([(s.name, s.key) for s in students], [
                ("Amy Adams", "submission_1001"), ('Bo "Bobby" Brown, Cy O\'Neil', "submission_1002"),
                ("submission_1003", "submission_1003"), ("Dee Dow", "submission_1004")])
            self.assertEqual(students[1].found.header, folder / "submission_1002/src/counted_pointer.hpp")
            self.assertEqual(students[3].left_out(), [])  # its metadata is not the student's
            self.assertEqual([s.key for s in S.chosen(students, ["Amy Adams"])], ["submission_1001"])


class Visibility(unittest.TestCase):
    def test_points_file_says_when_each_behaviour_is_shown(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / "points.toml"
            path.write_text('"exact trace" = 3\n[visibility]\n"no leaks" = "after_due_date"\n"pauses" = "hidden"\n')
            points = load_points(path)
            self.assertEqual([points.shown_when(n) for n in ("exact trace", "no leaks", "pauses")],
                             ["visible", "after_due_date", "hidden"])
            self.assertTrue(points.withheld)
            self.assertEqual(points_from(points.as_json(), "again"), points)

    def test_wrong_visibility_is_bad_use(self) -> None:
        for text, words in [('[visibility]\n"no leak" = "hidden"\n', 'names "no leak", which is no behaviour'),
                            ('[visibility]\n"no leaks" = "later"\n', "it is one of"),
                            ('visibility = "hidden"\n', "is a table of behaviours")]:
            with self.subTest(text), tempfile.TemporaryDirectory() as scratch:
                path = Path(scratch) / "points.toml"
                path.write_text(text)
                with self.assertRaisesRegex(PointsError, words):
                    load_points(path)


SUBMISSION = Path("/autograder/submission")
HIDDEN = (Path("/home/teacher/counted-pointer"),)


def assessment(v: Optional[Verdict], header: str = "counted_pointer.hpp", why: str = "") -> autograder.Assessment:
    if v is None:
        return autograder.Assessment(None, None, files=["notes.txt"], why=why)
    return autograder.Assessment(v, View(SUBMISSION, SUBMISSION / header, HIDDEN), ["notes.txt"])


FAILING = ["exact trace", "pauses"]
# (what, assessment, each behaviour's points, gradable)
KINDS: List[Tuple[str, autograder.Assessment, List[float], bool]] = [
    ("passes", assessment(verdict()), [POINTS.worth[n] for n in NAMES], True),
    ("fails two", assessment(verdict(FAILING)), [0 if n in FAILING else POINTS.worth[n] for n in NAMES], True),
    ("one not judged", assessment(verdict(unjudged=["pauses"])),
     [0 if n == "pauses" else POINTS.worth[n] for n in NAMES], True),
    ("does not build", assessment(NOT_BUILDING), [0] * 8, False),
    ("no header", assessment(None), [0] * 8, False),
    ("two headers", assessment(None, why="there are 2 files named counted_pointer.hpp"), [0] * 8, False),
]


class GradescopeResults(unittest.TestCase):
    def test_outputs_read_as_text_and_each_test_has_its_visibility(self) -> None:
        points = points_from({"exact trace": 3, "no leaks": 2, NAMES[5]: 0,
                              "visibility": {"no leaks": "after_due_date", "pauses": "hidden"}}, "test")
        settings = autograder.Settings(points, False, 30)
        for what, a, earned, _ in KINDS:
            with self.subTest(what):
                data = autograder.results(a, settings, 12.2)
                self.assertEqual((data["output_format"], data["test_output_format"], data["test_name_format"]),
                                 ("text", "text", "text"))
                self.assertEqual([t["name"] for t in data["tests"]], NAMES)
                self.assertEqual([t["score"] for t in data["tests"]], earned)
                self.assertEqual(data["score"], sum(earned))
                self.assertEqual({t["output_format"] for t in data["tests"]}, {"text"})
                shown = {t["name"]: t["visibility"] for t in data["tests"]}
                self.assertEqual(shown, {n: {"no leaks": "after_due_date", "pauses": "hidden"}.get(n, "visible")
                                         for n in NAMES})
                self.assertEqual(data["execution_time"], 13)

    def test_summary_says_nothing_of_behaviours_shown_later(self) -> None:
        a = assessment(verdict(FAILING))
        cases: List[Tuple[str, Dict[str, Dict[str, str]], List[str], List[str]]] = [
            ("every behaviour visible", {}, ["PASS", "FAIL, 6 of 8 behaviours hold", "Score: 6 of 10 points.",
                                             "line 13"], ["shown only later"]),
            ("one hidden", {"visibility": {"counts": "hidden"}}, ["shown only later"],
             ["FAIL", "Score", "6 of 8", "line 13"]),
        ]
        for what, table, says, hides in cases:
            with self.subTest(what):
                points = points_from({"exact trace": 3, "no leaks": 2, NAMES[5]: 0, **table}, "test")
                text = autograder.results(a, autograder.Settings(points, False, 30), 1)["output"]
                for word in says[1:]:
                    self.assertIn(word, text)
                for word in hides:
                    self.assertNotIn(word, text)


class PrairieLearnResults(unittest.TestCase):
    def test_fields_score_share_and_what_is_not_gradable(self) -> None:
        settings = autograder.Settings(POINTS, False, 30)
        for what, a, earned, gradable in KINDS:
            with self.subTest(what):
                data = prairielearn.results(a, settings)
                self.assertEqual(data["gradable"], gradable)
                self.assertAlmostEqual(data["score"], sum(earned) / TOTAL if gradable else 0)
                self.assertTrue(0 <= data["score"] <= 1)
                self.assertEqual([set(t) for t in data["tests"]],
                                 [{"name", "description", "points", "max_points", "message", "output"}] * 8)
                self.assertEqual([t["points"] for t in data["tests"]], earned)
                self.assertEqual([t["max_points"] for t in data["tests"]], [POINTS.worth[n] for n in NAMES])
                self.assertEqual([t["description"] for t in data["tests"]], [b.sentence for b in B.BEHAVIOURS])
                self.assertIsInstance(data["message"], str)
                json.dumps(data)

    def test_every_result_is_shown_at_once(self) -> None:
        points = points_from({"visibility": {"counts": "hidden"}}, "test")
        data = prairielearn.results(assessment(verdict(FAILING)), autograder.Settings(points, False, 30))
        self.assertIn("FAIL, 6 of 8 behaviours hold", data["message"])
        kept = classroom.results(assessment(verdict(FAILING)), autograder.Settings(points, False, 30))
        self.assertIn("FAIL, 6 of 8 behaviours hold", kept["summary"])

    def test_messages_name_each_mark(self) -> None:
        data = prairielearn.results(assessment(verdict(["counts"], ["pauses"])), autograder.Settings(POINTS, False, 30))
        self.assertEqual({t["name"]: t["message"] for t in data["tests"]}["counts"], "does not hold")
        self.assertEqual({t["name"]: t["message"] for t in data["tests"]}["pauses"], "not judged")
        self.assertEqual({t["name"]: t["message"] for t in data["tests"]}["no leaks"], "holds")
        data = prairielearn.results(assessment(None), autograder.Settings(POINTS, False, 30))
        self.assertEqual({t["message"] for t in data["tests"]}, {"not checked"})

    def test_question_folder(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            folder = Path(scratch) / "counted pointer"
            settings = autograder.Settings(POINTS, True, 20)
            prairielearn.write_question(folder, ROOT, settings, "course/grader")
            info = json.loads((folder / "info.json").read_text())
            self.assertEqual(info["gradingMethod"], "External")
            self.assertEqual(info["externalGradingOptions"], {"enabled": True, "image": "course/grader",
                                                              "entrypoint": "/grade/tests/run.sh", "timeout": 200})
            self.assertTrue(os.access(folder / "tests/run.sh", os.X_OK))
            self.assertIn('<pl-file-upload file-names="counted_pointer.hpp">', (folder / "question.html").read_text())
            self.assertEqual(autograder.read_settings(folder / "tests"), settings)
            self.assertTrue((folder / prairielearn.CHECK_FOLDER / "tools/pointer_check/__main__.py").is_file())
            self.assertFalse((folder / prairielearn.CHECK_FOLDER / "tools/pointer_check/tests").exists())
            # Written again: the same question for PrairieLearn; a folder of someone else's is refused.
            prairielearn.write_question(folder, ROOT, settings, "course/grader")
            self.assertEqual(json.loads((folder / "info.json").read_text())["uuid"], info["uuid"])
            other = make(Path(scratch) / "theirs", {"info.json": "{}"})
            with self.assertRaisesRegex(prairielearn.QuestionRefused, "did not write"):
                prairielearn.write_question(other, ROOT, settings, "x")


class Classroom(unittest.TestCase):
    def test_workflow_has_a_grader_step_per_behaviour_with_its_points(self) -> None:
        flow = classroom_runner.read_yaml(classroom.workflow(POINTS))
        self.assertEqual(flow["on"], ["push", "repository_dispatch"])
        steps = flow["jobs"]["run-autograding-tests"]["steps"]
        graders = [s for s in steps if s.get("uses") == classroom.COMMAND_GRADER]
        self.assertEqual([s["with"]["test-name"] for s in graders], NAMES)
        self.assertEqual([s["with"]["max-score"] for s in graders], [POINTS.worth[n] for n in NAMES])
        self.assertEqual(steps[-1]["uses"], classroom.REPORTER)
        self.assertEqual(steps[-1]["with"]["runners"].split(","), [s["id"] for s in graders])
        self.assertEqual(steps[-1]["env"], {f"{s['id'].upper()}_RESULTS": f"${{{{ steps.{s['id']}.outputs.result }}}}"
                                            for s in graders})

    def test_grading_steps_give_the_points_of_what_holds(self) -> None:
        for what, a, earned, _ in KINDS:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                repository = make(Path(scratch) / "starter repo", {"README.md": "hand in counted_pointer.hpp\n"})
                settings = autograder.Settings(POINTS, False, 30)
                classroom.write_starter(repository, ROOT, settings)
                kept = classroom.results(a, settings)

                def checked(workspace: Path) -> None:
                    path = workspace / classroom.CHECK_FOLDER / classroom.RESULTS
                    path.parent.mkdir(parents=True)
                    path.write_text(json.dumps(kept))

                run = classroom_runner.run_workflow(repository, Path(scratch) / "work space", {
                    "Install what the check needs": lambda _: None, classroom.CHECK_STEP: checked})
                self.assertIsNone(run.failed_step)
                self.assertEqual([run.tests[n] for n in NAMES],
                                 [(int(e), int(POINTS.worth[n])) for e, n in zip(earned, NAMES)])
                self.assertEqual(list(run.points), [classroom.runner_id(n) for n in NAMES])
                self.assertEqual(run.total, (int(sum(earned)), TOTAL))

    def test_a_behaviour_worth_nothing_passes_only_when_it_holds(self) -> None:
        name = NAMES[5]
        for v, passed in ((verdict([name]), False), (verdict(), True)):
            data = classroom.results(assessment(v), autograder.Settings(POINTS, False, 30))
            self.assertEqual(classroom.outcome(data, name).passed, passed)
        broken = classroom.results(None, autograder.Settings(POINTS, False, 30), "it stopped")
        self.assertFalse(classroom.outcome(broken, "counts").passed)

    def test_starter_refused(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            theirs = make(Path(scratch) / "a", {classroom.WORKFLOW: "name: theirs\n"})
            for folder, points, words in [
                (theirs, POINTS, "was not written by the check"),
                (Path(scratch) / "none", POINTS, "there is no folder"),
                (make(Path(scratch) / "b", {}), points_from({"counts": 1.5}, "t"), "gives whole points"),
            ]:
                with self.subTest(words), self.assertRaisesRegex(classroom.StarterRefused, words):
                    classroom.write_starter(folder, ROOT, autograder.Settings(points, False, 30))


def without_tail(e: ET.Element) -> bytes:
    """An element as text, without the spaces after it (where it ends)."""
    e.tail = None
    return ET.tostring(e)


class JUnit(unittest.TestCase):
    def students(self) -> List[junit.Student]:
        view = View(SUBMISSION, SUBMISSION / "counted_pointer.hpp", HIDDEN)
        return [junit.Student("ann", verdict(seconds=0.25), view, seconds=9.5),
                junit.Student("ben", verdict(FAILING, seconds=0.5), view, seconds=4.0),
                junit.Student("cat", None, None, files=["notes.txt"])]

    def test_each_case_has_its_time_and_points(self) -> None:
        root = ET.fromstring(junit.junit_xml(self.students(), POINTS))
        ann, ben, cat = root.findall("testsuite")
        suites: List[Tuple[ET.Element, List[float], List[float]]] = [
            (ann, [0.25 * (k + 1) for k in range(8)], [POINTS.worth[n] for n in NAMES]),
            (ben, [0.5 * (k + 1) for k in range(8)], [0 if n in FAILING else POINTS.worth[n] for n in NAMES]),
            (cat, [0.0] * 8, [0] * 8),
        ]
        for suite, times, earned in suites:
            with self.subTest(suite.get("name")):
                cases = suite.findall("testcase")
                self.assertEqual([float(c.get("time", "")) for c in cases], times)
                props = [{p.get("name"): p.get("value") for p in c.iter("property")} for c in cases]
                self.assertEqual([p["points"] for p in props], [shown(e) for e in earned])
                self.assertEqual([p["max points"] for p in props], [shown(POINTS.worth[n]) for n in NAMES])
        self.assertEqual([s.get("time") for s in (ann, ben, cat)], ["9.500", "4.000", "0.000"])
        self.assertEqual(root.get("time"), "13.500")

    def test_a_regrade_replaces_one_suite_and_keeps_the_others(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / "class.xml"
            junit.write_junit(path, self.students(), POINTS)
            before = {s.get("name"): without_tail(s) for s in ET.parse(path).getroot().findall("testsuite")}
            view = View(SUBMISSION, SUBMISSION / "counted_pointer.hpp", HIDDEN)
            junit.update_junit(path, [junit.Student("ben", verdict(seconds=1.0), view, seconds=2.0),
                                      junit.Student("dan", verdict(["counts"]), view, seconds=1.0)], POINTS)
            root = ET.parse(path).getroot()
            after = {s.get("name"): s for s in root.findall("testsuite")}
            self.assertEqual(list(after), ["ann", "ben", "cat", "dan"])
            for name in ("ann", "cat"):
                self.assertEqual(without_tail(after[name]), before[name])
            self.assertEqual(after["ben"].get("failures"), "0")
            self.assertEqual(root.get("tests"), "32")
            self.assertEqual(root.get("failures"), str(0 + 0 + 8 + 1))
            self.assertTrue(junit.written_by_check(path))


class ProbeTimes(unittest.TestCase):
    def test_each_probe_adds_up_its_runs(self) -> None:
        def ran(seconds: float) -> Output:
            return Output("", "", Exited(0), seconds=seconds)

        e = Evidence("", "", quiet=ran(1.5), keys_ahead=ran(0.25),
                     unwritable={"a full device for output": ran(0.5), "its output closed": ran(0.75)},
                     consoles={("pipes", "x"): ConsoleRun((), "", Exited(0), 2.0),
                               ("a terminal", "x"): ConsoleRun((), "", Exited(0), 3.0)},
                     sweep=[FaultRun(1, ran(0.125)), FaultRun(2, ran(0.375))],
                     driver_seconds={"script": 4.0, "growth": 6.0})
        self.assertEqual(probe_seconds(e), {"quiet": 1.5, "keys ahead": 0.25, "unwritable": 1.25, "consoles": 5.0,
                                            "sweep": 0.5, "script": 4.0, "growth": 6.0})
        nothing = {"quiet": 0.0, "keys ahead": 0.0, "unwritable": 0, "consoles": 0, "sweep": 0}
        self.assertEqual(probe_seconds(Evidence("", "")), nothing)
        # Every probe that a behaviour reads is timed.
        timed = set(probe_seconds(e))
        self.assertEqual({p for b in B.BEHAVIOURS for p in b.probes} - timed, set())


class Csv(unittest.TestCase):
    def test_a_regrade_updates_its_rows_and_keeps_the_others_as_written(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / "grades.csv"
            rows = [row_of(n, v, f"students/{n}", POINTS) for n, v in
                    (("=amy", verdict()), ("bob", verdict(FAILING)), ("dee", None))]
            write_csv(path, rows)
            old = read_csv(path)
            new_bob = row_of("bob", verdict(), "students/bob", POINTS)
            new_cal = row_of("cal", verdict(["counts"]), "students/cal", POINTS, similar="bob (91 %)")
            new = {r[0]: r for r in (list(new_bob.values()), list(new_cal.values()))}
            order = ["'=amy", "bob", "cal", "dee"]
            cells = merged_cells(old, new, order)
            self.assertEqual([r[0] for r in cells], order)
            self.assertEqual(cells[0], old[0])
            self.assertEqual(cells[3], old[2])
            self.assertEqual(cells[1][2], "10")
            self.assertEqual(cells[2][-1], "bob (91 %)")
            self.assertEqual(list(csv.reader(io.StringIO(path.read_text())))[0], list(COLUMNS))


class ClassPage(unittest.TestCase):
    def test_data_survives_names_that_would_close_the_script(self) -> None:
        row = row_of("</script><b>x", verdict(FAILING), "students/x", POINTS, similar="y (85 %)")
        entries = [class_report.entry("x", row, verdict(FAILING)),
                   class_report.entry("y", row_of("y", None, "students/y", POINTS), None, "there is none")]
        sim = similarity.pairs_of({("x", "y"): 85})
        data = class_report.page_data("Class report: t", entries, POINTS, sim)
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / "report.html"
            class_report.write_report(path, data)
            text = path.read_text()
            self.assertEqual(text.count("</script>"), 2)  # the data's and the code's
            self.assertEqual(class_report.read_report(path), data)
        marks = entries[0]["marks"]
        self.assertEqual([marks[n] for n in NAMES], ["fails" if n in FAILING else "holds" for n in NAMES])
        self.assertEqual(entries[0]["reasons"]["pauses"], "the run with no input: pauses went wrong")
        self.assertEqual(set(entries[1]["marks"].values()), {"not checked"})
        self.assertEqual(entries[1]["reasons"]["counts"], "there is none")
        self.assertEqual((entries[0]["score"], entries[0]["out of"]), (6, 10))

    def test_merged_rows_keep_the_class_order(self) -> None:
        old = [{"key": k, "v": 1} for k in ("a", "b", "gone")]
        new = [{"key": "b", "v": 2}, {"key": "c", "v": 2}]
        self.assertEqual(class_report.merged(old, new, ["a", "b", "c"]),
                         [{"key": "a", "v": 1}, {"key": "b", "v": 2}, {"key": "c", "v": 2}, {"key": "gone", "v": 1}])


class Similarity(unittest.TestCase):
    def test_pairs_at_the_threshold_either_way_and_the_model(self) -> None:
        output = ("0001.hpp consists for 80 % of 0002.hpp material\n"
                  "0002.hpp consists for 45 % of 0001.hpp material\n"
                  "0003.hpp consists for 79 % of 0001.hpp material\n"
                  "0003.hpp consists for 100 % of model.hpp material\n"
                  "File 0001.hpp: 219 tokens, 52 lines\n")
        shares = similarity.read_output(output, {"0001.hpp": "amy", "0002.hpp": "bob", "0003.hpp": "cy",
                                                 "model.hpp": similarity.MODEL})
        found = similarity.pairs_of(shares)
        self.assertEqual([(p.a, p.b, p.percent) for p in found.pairs],
                         [("cy", similarity.MODEL, 100), ("amy", "bob", 80)])
        self.assertEqual(found.said("bob"), "amy (80 %)")
        self.assertEqual(found.said("cy"), f"{similarity.MODEL} (100 %)")
        self.assertEqual(found.said("dan"), "")
        self.assertEqual(similarity.Similarity(problem="none").said("amy"), "not measured")


class Settings(unittest.TestCase):
    def read(self, data: Dict[str, Any]) -> autograder.Settings:
        with tempfile.TemporaryDirectory() as scratch:
            (Path(scratch) / autograder.SETTINGS).write_text(json.dumps(data))
            return autograder.read_settings(Path(scratch))

    def test_the_standard_is_the_instructors_or_17(self) -> None:
        cases: List[Tuple[Dict[str, Any], int]] = [({"std": 20}, 20), ({"std": 23}, 23), ({}, 17)]
        for data, standard in cases:
            with self.subTest(data=data):
                self.assertEqual(self.read(data).standard, standard)

    def test_a_standard_the_check_cannot_compile_as_is_refused(self) -> None:
        refused: List[Dict[str, Any]] = [{"std": 14}, {"std": "20"}, {"std": None}, {"std": 20.0}, {"std": True}]
        for data in refused:
            with self.subTest(data=data), \
                    self.assertRaisesRegex(ValueError, '"std" is .*, and must be one of 17, 20, 23'):
                self.read(data)


class InstallsOnlyWhatIsMissing(unittest.TestCase):
    SCRIPT = ROOT / "tools/pointer_check/platforms/install_packages.sh"

    def run_script(self, installed: Sequence[str], commands: Sequence[str], apt_fails: Sequence[str] = ()
                   ) -> Tuple[int, List[List[str]], str]:
        with tempfile.TemporaryDirectory() as scratch:
            bin_ = Path(scratch) / "bin"
            bin_.mkdir()
            calls = Path(scratch) / "calls"
            (bin_ / "dpkg-query").write_text(
                '#!/bin/bash\nfor p in ' + " ".join(installed) + '; do [ "$p" = "${@: -1}" ] && '
                '{ printf "install ok installed"; exit 0; }; done; exit 1\n')
            (bin_ / "apt-get").write_text(
                f'#!/bin/bash\nprintf "%s\\n" "apt-get $*" >>"{calls}"\nfor p in ' + (" ".join(apt_fails) or "NONE")
                + '; do [ "${@: -1}" = "$p" ] && exit 100; done; exit 0\n')
            (bin_ / "timeout").write_text('#!/bin/bash\nshift\nexec "$@"\n')
            for c in commands:
                (bin_ / c).write_text("#!/bin/sh\n")
            for f in bin_.iterdir():
                f.chmod(0o755)
            done = subprocess.run(["/bin/bash", str(self.SCRIPT)], env={"PATH": str(bin_)}, capture_output=True,
                                  text=True, timeout=60)
            said = calls.read_text().splitlines() if calls.exists() else []
            return done.returncode, [c.split() for c in said], done.stdout + done.stderr

    def test_installs_the_missing_and_upgrades_none(self) -> None:
        everything = ["python3", "cmake", "ninja-build", "g++", "libgtest-dev", "libseccomp-dev", "strace",
                      "util-linux", "bubblewrap"]
        cases: List[Tuple[str, List[str], List[str], List[List[str]]]] = [
            ("nothing missing: apt-get never runs", everything, [], []),
            ("two libraries missing", [p for p in everything if not p.startswith("lib")], [],
             [["update", "-qq"], ["install", "-y", "-qq", "--no-install-recommends", "--no-upgrade", "libgtest-dev",
                                  "libseccomp-dev"]]),
            ("a command from elsewhere counts as there", ["libgtest-dev", "libseccomp-dev", "bubblewrap"],
             ["python3", "cmake", "ninja", "g++", "strace", "prlimit"], []),
            ("only the sandbox missing", everything[:-1], [],
             [["update", "-qq"], ["install", "-y", "-qq", "--no-install-recommends", "--no-upgrade", "bubblewrap"]]),
        ]
        for what, installed, commands, calls in cases:
            with self.subTest(what):
                status, said, out = self.run_script(installed, commands)
                self.assertEqual(status, 0, out)
                self.assertEqual([c[1:] for c in said], calls)

    def test_the_sandbox_may_fail_the_rest_may_not(self) -> None:
        everything = ["python3", "cmake", "ninja-build", "g++", "libgtest-dev", "libseccomp-dev", "strace",
                      "util-linux"]
        status, _, out = self.run_script(everything, [], apt_fails=["bubblewrap"])
        self.assertEqual(status, 0, out)
        self.assertIn("could not be installed", out)
        status, _, out = self.run_script(everything[1:] + ["bubblewrap"], [], apt_fails=["python3"])
        self.assertEqual(status, 1, out)


if __name__ == "__main__":
    unittest.main()
