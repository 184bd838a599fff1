"""Runs tools/check_pointer.sh --class with a points file, --csv, --junit
and --feedback brief on a small class made from the corpus, and holds the
CSV's scores and the JUnit report to what corpus.json expects of each
header; the report is read by this test and by a real consumer of JUnit
(junitparser, Debian's `junitparser`), whose own count of the tests and
failures must agree. Then one student's brief verdict, and wrong points
files and files that the check must not write over (status 2).

  grading_test.py BUILD_DIR WORK_DIR JUNITPARSER
"""
import csv
import json
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

sys.dont_write_bytecode = True  # nothing written into the source tree
from autograder_test import hand_in  # noqa: E402
from class_test import COLUMNS  # noqa: E402
from corpus_test import BEHAVIOURS  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
CHECK = ROOT / "tools/check_pointer.sh"
ALIASED = BEHAVIOURS[5]
POINTS = {"exact trace": 3, "no leaks": 2.5, ALIASED: 0}
POINTS_TOML = "# weights of the course\n" + "".join(f'"{name}" = {n}\n' for name, n in POINTS.items())
TOTAL = sum(POINTS.get(n, 1) for n in BEHAVIOURS)
# student folder -> the corpus header it hands in (None: no header at all)
CLASS: Dict[str, Optional[str]] = {
    "ann": "count_first",
    "ben": "releases_old_value_before_taking_rhs",
    "cat": "announces_silent_release",
    "dan": "missing_semicolon",
    "eve": None,
    "zoë": "no_noexcept",  # a name that is not ASCII, in a CSV that must stay UTF-8
}
# What only the tests' names and commands show, which brief feedback leaves out.
TEST_NAMES = re.compile(r"CountedPtr\w+\.|WholeRun\.|Holders/|--gtest_filter|FailingAllocation\.")
ABSOLUTE = re.compile(r"(?:^|[\s'\"(=:])/[\w.-]+/")


def shown(points: float) -> str:
    return str(int(points)) if float(points).is_integer() else f"{points:g}"


def expected_of(case: Optional[str], cases: Dict[str, Any]) -> Tuple[str, List[str]]:
    """(verdict, the behaviours not shown to hold) for a corpus header."""
    if case is None:
        return "NO HEADER", BEHAVIOURS
    want = cases[case]
    unshown = want["does_not_hold"] + want.get("not_judged", [])  # not judged earns nothing either
    return want["verdict"], (unshown if want["verdict"] in ("PASS", "FAIL") else BEHAVIOURS)


def score_of(failing: List[str]) -> str:
    return shown(sum(POINTS.get(n, 1) for n in BEHAVIOURS if n not in failing))


def judge_csv(path: Path, cases: Dict[str, Any]) -> List[str]:
    data = path.read_bytes()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        return [f"the CSV is not UTF-8: {e}"]
    rows = list(csv.reader(text.splitlines()))
    problems = []
    if rows[0] != COLUMNS:
        problems.append(f"the CSV's header row is {rows[0]}, not {COLUMNS}")
    if [r[0] for r in rows[1:]] != sorted(CLASS):
        problems.append(f"the CSV's rows are {[r[0] for r in rows[1:]]}, not one per student {sorted(CLASS)}")
    for row in rows[1:]:
        verdict, failing = expected_of(CLASS.get(row[0]), cases)
        want = [verdict, score_of(failing), shown(TOTAL)]
        if row[1:4] != want:
            problems.append(f"{row[0]}: verdict, score and out of are {row[1:4]}, expected {want}")
    return problems


def judge_student_text(where: str, text: str) -> List[str]:
    problems = []
    if ABSOLUTE.search(text) or str(ROOT) in text:
        problems.append(f"{where} names an absolute path: {text[:300]!r}")
    if TEST_NAMES.search(text):
        problems.append(f"{where} names a test, which brief feedback leaves out: {text[:300]!r}")
    return problems


def judge_junit(path: Path, cases: Dict[str, Any]) -> List[str]:
    """The report as read here, with ElementTree."""
    root = ET.parse(path).getroot()
    problems = []
    if root.tag != "testsuites":
        return [f"the root is <{root.tag}>, not <testsuites>"]
    suites = root.findall("testsuite")
    if [s.get("name") for s in suites] != sorted(CLASS):
        return [f"the suites are {[s.get('name') for s in suites]}, not one per student"]
    for suite in suites:
        name = suite.get("name", "")
        verdict, failing = expected_of(CLASS[name], cases)
        cases_found = suite.findall("testcase")
        if [c.get("name") for c in cases_found] != BEHAVIOURS:
            problems.append(f"{name}: test cases {[c.get('name') for c in cases_found]}, not one per behaviour")
            continue
        failed = [c.get("name") for c in cases_found if c.find("failure") is not None]
        if failed != failing:
            problems.append(f"{name}: failures {failed}, expected {failing}")
        if (suite.get("tests"), suite.get("failures")) != (str(len(BEHAVIOURS)), str(len(failing))):
            problems.append(f"{name}: tests={suite.get('tests')} failures={suite.get('failures')}")
        props = {p.get("name"): p.get("value") for p in suite.findall("properties/property")}
        if props != {"verdict": verdict, "score": score_of(failing), "max score": shown(TOTAL)}:
            problems.append(f"{name}: properties {props}")
        for c in cases_found:
            failure = c.find("failure")
            if failure is not None:
                problems += judge_student_text(f"{name}'s failure of {c.get('name')}", failure.text or "")
        problems += judge_student_text(f"{name}'s system-out", suite.findtext("system-out") or "")
    ben = {c.get("name"): c for c in suites[1].findall("testcase")}
    if "right-hand side's crashes here" not in (ben[ALIASED].findtext("failure") or ""):
        problems.append("ben's failure does not say that releasing the old value first crashes there")
    if "does not compile" not in (suites[3].findtext("system-out") or ""):
        problems.append("dan's report does not say that the header does not compile")
    return problems


def judge_with_consumer(junitparser: str, path: Path, scratch: Path, cases: Dict[str, Any]) -> List[str]:
    """junitparser reads the report, counts its tests and failures itself
    (merge recounts them), and finds a failure in it (verify)."""
    merged = scratch / "merged.xml"
    done = subprocess.run([junitparser, "merge", str(path), str(merged)], capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0:
        return [f"junitparser merge failed ({done.returncode}): {done.stderr[-500:]}"]
    failures = sum(len(expected_of(case, cases)[1]) for case in CLASS.values())
    root = ET.parse(merged).getroot()
    counted = (root.get("tests"), root.get("failures"), root.get("errors"))
    problems = []
    if counted != (str(len(CLASS) * len(BEHAVIOURS)), str(failures), "0"):
        problems.append(f"junitparser counts tests, failures, errors {counted}, expected "
                        f"{len(CLASS) * len(BEHAVIOURS)}, {failures}, 0")
    verify = subprocess.run([junitparser, "verify", str(path)], capture_output=True, timeout=60)
    if verify.returncode != 1:
        problems.append(f"junitparser verify exited with {verify.returncode}, not 1 (a failing test case)")
    return problems


# Command lines that are bad use: (points file's text or None, further
# arguments, what the message must say). FOREIGN is a file of someone else's.
BAD_USES: List[Tuple[Optional[str], List[str], str]] = [
    ('"exact trac" = 1\n', [], 'there is no behaviour "exact trac"'),
    ('"interface" = 1\n', [], "notes only and never judged"),
    ('"pauses" = -1\n', [], "points are a number of at least 0"),
    ('"pauses" = true\n', [], "points are a number of at least 0"),
    ('"pauses" = "2"\n', [], "points are a number of at least 0"),
    ("pauses = = 1\n", [], "is not TOML"),
    ("".join(f'"{n}" = 0\n' for n in BEHAVIOURS), [], "every behaviour is worth 0"),
    (None, ["--points", "{scratch}/no such file.toml"], "No such file"),
    (None, ["--junit", "{foreign}"], "is not a report that this check wrote"),
    (None, ["--autograder-zip", "{foreign}"], "is not a zip that this check made"),
    (None, ["--autograder-zip", "{scratch}/a.zip", str(ROOT / "src")], "takes no student"),
]


def judge_bad_uses(build: Path, scratch: Path) -> List[str]:
    problems = []
    foreign = scratch / "grades.xml"
    foreign.write_text("<gradebook/>\n")
    for points, extra, message in BAD_USES:
        args = [a.format(scratch=scratch, foreign=foreign) for a in extra]
        if points is not None:
            (scratch / "bad.toml").write_text(points)
            args = ["--points", str(scratch / "bad.toml"), *args]
        if "--autograder-zip" not in args:
            args.append(str(ROOT / "src"))
        done = subprocess.run([str(CHECK), "--build-dir", str(build), *args], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 2 or message not in done.stderr:
            problems.append(f"{args}: exit status {done.returncode} and {done.stderr[:300]!r}; expected 2 and "
                            f"{message!r}")
    if foreign.read_text() != "<gradebook/>\n":
        problems.append("the check wrote over a file of someone else's")
    return problems


def main(argv: List[str]) -> int:
    build, work, junitparser = Path(argv[0]), Path(argv[1]), argv[2]
    cases = json.loads((HERE / "corpus.json").read_text())["cases"]
    work.mkdir(parents=True, exist_ok=True)
    problems: List[str] = []
    with tempfile.TemporaryDirectory(dir=work) as scratch_name:
        scratch = Path(scratch_name)
        folder = scratch / "class"
        for student, case in CLASS.items():
            if case:
                hand_in(case, folder / student, cases)
            else:
                (folder / student).mkdir(parents=True)
                (folder / student / "notes.txt").write_text("nothing yet\n")
        points = scratch / "points.toml"
        points.write_text(POINTS_TOML)
        csv_path, junit_path = scratch / "grades.csv", scratch / "class.xml"
        # A table that the check wrote before it had scores, which it may write over.
        csv_path.write_text("student,verdict,does not hold,first difference,verdict and log\nann,PASS,,,x\n")
        done = subprocess.run([str(CHECK), "--build-dir", str(build), "--points", str(points), "--feedback", "brief",
                               "--csv", str(csv_path), "--junit", str(junit_path), "--class", str(folder)],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=500)
        print(done.stdout + done.stderr)
        if done.returncode != 1:
            problems.append(f"the class run exited with status {done.returncode}, not 1")
        if not csv_path.exists() or not junit_path.exists():
            problems.append("the class run wrote no CSV or no JUnit report")
        else:
            print(junit_path.read_text(encoding="utf-8"))
            problems += judge_csv(csv_path, cases)
            problems += judge_junit(junit_path, cases)
            problems += judge_with_consumer(junitparser, junit_path, scratch, cases)

        # One student's brief verdict, and the JUnit report of a student who passes.
        single = subprocess.run([str(CHECK), "--build-dir", str(build), "--points", str(points), "--feedback",
                                 "brief", "--junit", str(scratch / "ben.xml"), str(folder / "ben")],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        print(single.stdout + single.stderr)
        problems += judge_student_text("ben's brief verdict", single.stdout)
        for text in ("DOES NOT: " + ALIASED, "right-hand side's crashes here", "Score: 10.5 of 10.5 points.",
                     "the driver crashed: SIG"):
            if text not in single.stdout:
                problems.append(f"ben's brief verdict does not show {text!r}")
        passing = subprocess.run([str(CHECK), "--build-dir", str(build), "--junit", str(scratch / "ann.xml"),
                                  str(folder / "ann")], stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        verify = subprocess.run([junitparser, "verify", str(scratch / "ann.xml")], capture_output=True, timeout=60)
        if (passing.returncode, verify.returncode) != (0, 0):
            problems.append(f"ann: the check exited with {passing.returncode} and junitparser verify with "
                            f"{verify.returncode}, not 0 and 0")
        problems += judge_bad_uses(build, scratch)
    for p in problems:
        print("PROBLEM:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
