"""Runs tools/check_pointer.sh as an instructor would and holds what it says
to what corpus.json expects of each header.

  corpus_test.py BUILD_DIR case NAME   one header of corpus/
  corpus_test.py BUILD_DIR own         this project's own header
  corpus_test.py BUILD_DIR changed-header
                                      one folder whose header changes between checks
  corpus_test.py BUILD_DIR bad-use     wrong command lines exit 2
  corpus_test.py BUILD_DIR broken-project NAME
                                      a fault of this project's, not blamed on a header
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any, Dict, List, Tuple

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
CHECK = ROOT / "tools/check_pointer.sh"
BEHAVIOURS = ["exact trace", "pauses", "lines not flushed one by one", "counts", "release messages",
              "assignment from a holder that lives inside the released value", "failure handling", "no leaks"]
# The lines that say what the check is doing while it builds its kit and
# checks this project's own header, in their order.
PROGRESS = [r"check: building the check's kit in .+ \(kept until its sources change\)\n",
            r"check: kit: configuring\n", r"check: kit: compiling, \d+ at once\n", r"check: kit: built\n",
            r"check: checking this project's own counted_pointer.hpp with the kit first \(kept until the project "
            r"changes\)\n",
            r"check: this project's own header passes\n"]
PROGRESS_LINE = re.compile("|".join(PROGRESS))
# The allocations of this project's own demonstration with its own header:
# the ten elements' vector grows five times (1, 2, 4, 8, 16 elements), and
# each of the six counted pointers made from a value allocates its value
# and its count.
ALLOCATIONS = 5 + 6 * 2
MARKS = re.compile(r"^  (holds|DOES NOT|NOT JUDGED)\s+(.+)$", re.M)


def run_check(args: List[str], root: Path = ROOT) -> Tuple[int, str, str]:
    done = subprocess.run([str(root / "tools/check_pointer.sh"), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


def judge_verdict(expected: Dict[str, Any], status: int, out: str, err: str) -> List[str]:
    """What is wrong with a verdict, as a list of problems."""
    problems: List[str] = []
    if status != expected["status"]:
        problems.append(f"exit status {status}, expected {expected['status']}")
    verdicts = re.findall(r"^Verdict: ([A-Z ]+?)\.", out, re.M)
    if verdicts != [expected["verdict"]]:
        problems.append(f"verdict lines {verdicts}, expected one saying {expected['verdict']}")
    if expected["verdict"] != "DOES NOT BUILD":
        marks = dict((name, mark) for mark, name in MARKS.findall(out))
        if list(marks) != BEHAVIOURS:
            problems.append(f"the behaviours listed are {list(marks)}, not {BEHAVIOURS} in that order")
        for name in BEHAVIOURS:
            if name in expected.get("flaky", []):
                continue  # a header whose fault reads freed memory: its marks there change from run to run
            want = "DOES NOT" if name in expected["does_not_hold"] else \
                "NOT JUDGED" if name in expected.get("not_judged", []) else "holds"
            if marks.get(name) != want:
                problems.append(f"{name}: says {marks.get(name)!r}, expected {want!r}")
        failing = len(expected["does_not_hold"])
        if failing and not expected.get("flaky") and f"{failing} of {len(BEHAVIOURS)} behaviours" not in out:
            problems.append(f"the verdict does not count {failing} failing behaviours")
        if failing and "To see the run with no input on its own:" not in out:
            problems.append("the verdict does not end with a command that runs the demonstration on its own")
    for text in expected.get("shows", []):
        if text not in out:
            problems.append(f"the output does not show {text!r}")
    for text in expected.get("hides", []):
        if text in out:
            problems.append(f"the output shows {text!r}, which it must not")
    for text in expected.get("once", []):
        if out.count(text) != 1:
            problems.append(f"{text!r} appears {out.count(text)} times, not once")
    for noise in (r"Traceback", r"Aborted", r"core dumped", r"line \d+: +\d+"):
        if re.search(noise, out + err):
            problems.append(f"shell or interpreter noise in the output: {noise!r}")
    rest = PROGRESS_LINE.sub("", err)
    if rest:
        problems.append(f"standard error holds more than the progress lines: {rest[:300]!r}")
    return problems


BAD_USES: List[Tuple[List[str], str]] = [
    ([], "no student named"),
    (["--class"], "--class without a folder"),
    ([str(HERE)], "a folder without counted_pointer.hpp"),
    ([str(HERE / "no such folder")], "a path that does not exist"),
    (["--csv", "table.csv", str(ROOT / "src")], "--csv without --class"),
    (["-j", "0", str(ROOT / "src")], "no jobs"),
    (["--class", str(HERE / "corpus"), str(ROOT / "src")], "a student and a class"),
    (["--no-such-option", str(ROOT / "src")], "an unknown option"),
]


def student_made_from_project_header(case: Path, student: Path,
                                     changes: List[List[str]]) -> Tuple[Dict[str, int], List[str]]:
    """Makes the folder `student` (anew): the files of corpus/CASE, if any,
    and a counted_pointer.hpp that is this project's own with each change
    [old, new] made once. Returns where each change begins (the line of the
    header, as "line K" for the K-th change) and the changes that the
    project's header no longer allows."""
    shutil.rmtree(student, ignore_errors=True)
    if case.is_dir():
        shutil.copytree(case, student)
    else:
        student.mkdir(parents=True)
    text = (ROOT / "src/counted_pointer.hpp").read_text(encoding="utf-8")
    lines: Dict[str, int] = {}
    problems = []
    for k, (old, new) in enumerate(changes, start=1):
        if text.count(old) != 1:
            problems.append(f"change {k}: src/counted_pointer.hpp holds {old!r} {text.count(old)} times, not once")
            continue
        lines[f"line {k}"] = text[:text.index(old)].count("\n") + 1
        text = text.replace(old, new)
    (student / "counted_pointer.hpp").write_text(text, encoding="utf-8")
    return lines, problems


def filled_in(expected: Dict[str, Any], student: Path, lines: Dict[str, int]) -> Dict[str, Any]:
    """The expected texts with {student} as the student's folder and
    {line K} as the line where the K-th change begins."""
    def fill(text: str) -> str:
        return re.sub(r"\{(student|line \d+)\}",
                      lambda m: str(student) if m.group(1) == "student" else str(lines[m.group(1)]), text)
    return {k: [fill(s) for s in v] if k in ("shows", "hides", "once") else v for k, v in expected.items()}


OWN = {"status": 0, "verdict": "PASS", "does_not_hold": [], "shows": ["(none: as this project's pointer)"]}


def sweep_problems(out: str) -> List[str]:
    """What the log of a check shows wrong with its sweep: each allocation
    that the normal run counted, from the first to the last, failed once."""
    m = re.search(r"^Whole output: (.+)$", out, re.M)
    if not m:
        return ["the verdict names no log"]
    log = Path(m.group(1)).read_text(encoding="utf-8")
    failed = sorted(int(k) for k in re.findall(r"^=== the demonstration with allocation (\d+) failing$", log, re.M))
    # Each of its allocations is failed in a run of its own, from the first
    # on, until a run goes as if nothing failed (that allocation is not made).
    if not failed or failed != list(range(1, len(failed) + 1)) or len(failed) < ALLOCATIONS + 1:
        return [f"this project's header's run makes {ALLOCATIONS} allocations, but the sweep failed {failed}"]
    return []


def changed_header(build: Path) -> List[str]:
    """One student folder whose header changes between checks: each check
    judges the header as it is then, never an earlier one's build."""
    cases = json.loads((HERE / "corpus.json").read_text())["cases"]
    student = build.parent.resolve() / "changed header" / "alice"
    problems: List[str] = []
    for step, name in enumerate(["own", "missing_semicolon", "leaks_count", "own"], start=1):
        if name == "own":
            student.mkdir(parents=True, exist_ok=True)
            shutil.copy(ROOT / "src/counted_pointer.hpp", student / "counted_pointer.hpp")
            expected: Dict[str, Any] = OWN
        elif "made_from_project_header" in cases[name]:
            lines, not_made = student_made_from_project_header(HERE / "corpus" / name, student,
                                                               cases[name]["made_from_project_header"])
            problems += not_made
            expected = filled_in(cases[name], student, lines)
        else:
            shutil.copy(HERE / "corpus" / name / "counted_pointer.hpp", student / "counted_pointer.hpp")
            expected = cases[name]
        status, out, err = run_check(["--build-dir", str(build), str(student)])
        print(out + err)
        problems += [f"check {step} ({name}): {p}" for p in judge_verdict(expected, status, out, err)]
    return problems


def main(argv: List[str]) -> int:
    build, mode = Path(argv[0]), argv[1]
    problems: List[str] = []
    if mode == "case":
        expected = json.loads((HERE / "corpus.json").read_text())["cases"][argv[2]]
        case = HERE / "corpus" / expected.get("folder", argv[2])
        if "made_from_project_header" in expected:
            made = build.parent.resolve() / "made students" / argv[2]
            lines, problems = student_made_from_project_header(case, made, expected["made_from_project_header"])
            if problems:
                print("\n".join("PROBLEM: " + p for p in problems))
                return 1
            expected = filled_in(expected, made, lines)
            case = made
        args = ["--build-dir", str(build), str(case / expected["header"] if "header" in expected else case)]
        if "time_limit" in expected:
            args = ["--time-limit", str(expected["time_limit"])] + args
        if "std" in expected:
            args = ["--std", str(expected["std"])] + args
        status, out, err = run_check(args)
        print(out + err)
        problems = judge_verdict(expected, status, out, err)
    elif mode == "own":
        status, out, err = run_check(["--build-dir", str(build), str(ROOT / "src/counted_pointer.hpp")])
        print(out + err)
        problems = judge_verdict(OWN, status, out, err) + sweep_problems(out)
    elif mode == "changed-header":
        problems = changed_header(build)
    elif mode == "bad-use":
        # Beside the build folder, not in it: a folder there that the check
        # did not make would be refused, for another reason than the one tried.
        build.parent.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=build.parent) as scratch:
            problems = bad_uses(build, Path(scratch))
    elif mode == "broken-project":
        problems = broken_project(build, argv[2])
    for p in problems:
        print("PROBLEM:", p)
    return 1 if problems else 0


def bad_uses(build: Path, scratch: Path) -> List[str]:
    """Each wrong command line exits 2 with the usage, and makes or changes nothing."""
    problems: List[str] = []
    grades = scratch / "grades.csv"
    grades.write_text("name,mark\nalice,17\n")
    empty = scratch / "bob"  # a second student folder, not a build folder
    empty.mkdir()
    corpus = str(HERE / "corpus")
    fractions = scratch / "points.toml"
    fractions.write_text('"counts" = 1.5\n')
    taken = scratch / "their question"
    taken.mkdir()
    (taken / "info.json").write_text("{}\n")
    linked = scratch / "linked"
    linked.mkdir()
    (linked / "counted_pointer.hpp").symlink_to(ROOT / "src/counted_pointer.hpp")
    cases = [([*args, "--build-dir", str(build)], what) for args, what in BAD_USES] + [
        (["--class", corpus, "--csv", str(grades), "--build-dir", str(build)], "--csv over a file of someone else's"),
        (["--class", corpus, "--csv", str(scratch / "no such folder/g.csv"), "--build-dir", str(build)],
         "--csv into a folder that does not exist"),
        ([str(ROOT / "src"), str(empty)], "two students"),
        (["--report", str(scratch / "r.html"), str(ROOT / "src"), "--build-dir", str(build)],
         "--report without --class"),
        (["--class", corpus, "--report", str(grades), "--build-dir", str(build)],
         "--report over a file of someone else's"),
        (["--class", corpus, "--only", "count_first", "--csv", str(scratch / "none.csv"), "--build-dir", str(build)],
         "--only with a CSV that is not there"),
        (["--class", corpus, "--only", "no such student", "--build-dir", str(build)], "--only naming no student"),
        (["--points", str(fractions), "--github-classroom", str(empty)], "GitHub Classroom with a fraction of a point"),
        (["--prairielearn-question", str(taken)], "a PrairieLearn question over a folder of someone else's"),
        (["--autograder-zip", str(scratch / "a.zip"), "--class", corpus], "a platform's files and a class"),
        ([str(linked), "--build-dir", str(build)], "a folder whose header is a link"),
    ]
    for args, what in cases:
        status, out, err = run_check(args)
        if status != 2 or "usage:" not in err or out:
            problems.append(f"{what}: exit status {status}, stdout {out[:200]!r}, stderr {err[:200]!r}")
    if grades.read_text() != "name,mark\nalice,17\n":
        problems.append("--csv wrote over a file of someone else's")
    if any(empty.iterdir()):
        problems.append("the second student's folder was written into")
    if [e.name for e in taken.iterdir()] != ["info.json"] or (scratch / "a.zip").exists():
        problems.append("a platform's files were written")
    status, out, err = run_check(["--help"])
    if status != 0 or "--class" not in out or "exit status" not in out:
        problems.append(f"--help: exit status {status}, stdout {out[:300]!r}")
    return problems


# A copy of this project with one change [file, old, new], and what the check
# must say of itself on standard error, whatever the header: each is the
# check's own fault (exit status 3), never a header's.
BROKEN_PROJECTS = {
    # the tracer writes its destructor line wrong
    "tracer": ("src/tracer_element.hpp", '"Destor "', '"Dtor "',
               ["The check itself is broken: this project's own counted_pointer.hpp does not pass it (exact trace, "]),
    # the demonstration writes a count's label otherwise than the reference run
    "demonstration": ("src/demo_main.cpp", '"cp1->val: "', '"cp1 value: "',
                      ["The check itself is broken: this project's own counted_pointer.hpp does not pass it (exact "
                       "trace"]),
    # the check's model of a pointer expects another release message
    "model": ("tools/pointer_check/model.py", 'RELEASE = "Destructing counted pointer\\n"',
              'RELEASE = "Releasing counted pointer\\n"',
              ["The check itself is broken: this project's own counted_pointer.hpp does not pass it (",
               "release messages"]),
}


def broken_project(build: Path, name: str) -> List[str]:
    """Checks a header with a copy of this project that has the fault `name`
    of BROKEN_PROJECTS: the check must blame itself (status 3)."""
    path, old, new, says = BROKEN_PROJECTS[name]
    build.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=build) as scratch:
        os.chmod(scratch, 0o755)  # readable by the sandbox's user, like the project itself
        copy = Path(scratch) / "project copy"
        for part in ("src", "tests", "tools"):
            shutil.copytree(ROOT / part, copy / part, ignore=shutil.ignore_patterns("__pycache__"))
        changed = copy / path
        text = changed.read_text()
        if text.count(old) != 1:
            return [f"{path} holds {old!r} {text.count(old)} times, not once"]
        changed.write_text(text.replace(old, new))
        status, out, err = run_check([str(copy / "tools/pointer_check/tests/corpus/count_first")], root=copy)
        print(out + err)
        problems = []
        if status != 3:
            problems.append(f"exit status {status}, not 3")
        if "Verdict:" in out:
            problems.append("a verdict was given on the header")
        problems += [f"standard error does not say {s!r}" for s in says if s not in err]
        # A new copy builds its kit, and checks its own header, which fails.
        said = [m.group(0) for m in PROGRESS_LINE.finditer(err)]
        if len(said) != len(PROGRESS) - 1 or not all(re.fullmatch(r, s) for r, s in zip(PROGRESS, said)):
            problems.append(f"the progress lines are {said}, not the first {len(PROGRESS) - 1} of {PROGRESS}")
        return problems


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
