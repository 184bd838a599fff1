"""The same five submissions (correct, faulty, not building, empty, handed
in inside a folder) graded on each platform as the platform runs the
check, each in a root laid out here as the platform lays it out:

- Gradescope: autograder.zip unpacked in source/, run_autograder beside
  it, the submission in submission/ (AUTOGRADER_ROOT);
- PrairieLearn: the question folder's tests/ in tests/, the student's files
  in student/ (GRADE_ROOT), and the check where the grading image has it:
  the question's image/counted-pointer (POINTER_CHECK_HOME; the image's
  build, docker, is not run here);
- GitHub Classroom: the starter repository with the student's files, its
  workflow run step by step as a runner runs it (classroom_runner.py says
  what is simulated).

Each platform must give each behaviour the points that corpus.json says
it earns, and so the three must agree; PrairieLearn must find a
submission with no header, or one that does not build, not gradable.

  platforms_test.py WORK_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional

sys.dont_write_bytecode = True  # nothing written into the source tree
from autograder_test import hand_in, unpack  # noqa: E402
from corpus_test import BEHAVIOURS  # noqa: E402
import classroom_runner  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
CHECK = ROOT / "tools/check_pointer.sh"
POINTS = {"exact trace": 3, "pauses": 2, BEHAVIOURS[5]: 0}
POINTS_TOML = "".join(f'"{name}" = {n}\n' for name, n in POINTS.items())
TOTAL = sum(POINTS.get(n, 1) for n in BEHAVIOURS)
SECONDS = 900  # one platform's run of one submission, its first kit build included


@dataclass
class Submission:
    name: str
    corpus: Optional[str]  # the corpus header handed in; None: nothing
    where: str = ""  # its folder inside the submission


SUBMISSIONS = [
    Submission("correct", "count_first"),
    Submission("faulty", "announces_silent_release"),
    Submission("not building", "missing_semicolon"),
    Submission("empty", None),
    Submission("in a folder", "one_allocation", "hw3"),
]


def expected_points(s: Submission, cases: Dict[str, Any]) -> Dict[str, float]:
    if s.corpus is None or cases[s.corpus]["verdict"] not in ("PASS", "FAIL"):
        return {n: 0 for n in BEHAVIOURS}
    failing = cases[s.corpus]["does_not_hold"] + cases[s.corpus].get("not_judged", [])
    return {n: 0 if n in failing else POINTS.get(n, 1) for n in BEHAVIOURS}


def handed(s: Submission, folder: Path, cases: Dict[str, Any]) -> None:
    """Puts the submission's files into `folder`, beside what is there."""
    folder.mkdir(parents=True, exist_ok=True)
    if s.corpus:
        with tempfile.TemporaryDirectory() as scratch:
            hand_in(s.corpus, Path(scratch) / "files", cases)  # which makes its folder anew
            shutil.copytree(Path(scratch) / "files", folder / s.where, dirs_exist_ok=True)


def run(argv: List[str], env: Dict[str, str], what: str) -> subprocess.CompletedProcess[str]:
    try:
        done = subprocess.run(argv, env={**os.environ, **env}, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=SECONDS)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"{what}: did not end within {SECONDS} s") from e
    print(f"=== {what}\n{done.stdout}{done.stderr}")
    return done


def gradescope(scratch: Path, points: Path, cases: Dict[str, Any]) -> Dict[str, Any]:
    root = scratch / "gradescope root"
    (root / "source").mkdir(parents=True)
    made = run([str(CHECK), "--points", str(points), "--autograder-zip", str(scratch / "autograder.zip")], {},
               "--autograder-zip")
    assert made.returncode == 0, "--autograder-zip failed"
    unpack(scratch / "autograder.zip", root / "source")
    shutil.copy2(root / "source/run_autograder", root / "run_autograder")
    found = {}
    for s in SUBMISSIONS:
        shutil.rmtree(root / "submission", ignore_errors=True)
        shutil.rmtree(root / "results", ignore_errors=True)
        handed(s, root / "submission", cases)
        run([str(root / "run_autograder")], {"AUTOGRADER_ROOT": str(root)}, f"Gradescope: {s.name}")
        found[s.name] = json.loads((root / "results/results.json").read_text(encoding="utf-8"))
    return found


def prairielearn(scratch: Path, points: Path, cases: Dict[str, Any]) -> Dict[str, Any]:
    question = scratch / "course/questions/counted pointer"
    question.parent.mkdir(parents=True)
    made = run([str(CHECK), "--points", str(points), "--prairielearn-question", str(question)], {},
               "--prairielearn-question")
    assert made.returncode == 0, "--prairielearn-question failed"
    image = scratch / "image/opt/counted-pointer"  # where the Dockerfile copies the check
    shutil.copytree(question / "image/counted-pointer", image, symlinks=True)
    root = scratch / "grade"
    found = {}
    for s in SUBMISSIONS:
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(question / "tests", root / "tests")
        handed(s, root / "student", cases)
        run([str(root / "tests/run.sh")], {"GRADE_ROOT": str(root), "POINTER_CHECK_HOME": str(image)},
            f"PrairieLearn: {s.name}")
        found[s.name] = json.loads((root / "results/results.json").read_text(encoding="utf-8"))
    return found


def github_classroom(scratch: Path, points: Path, cases: Dict[str, Any]) -> Dict[str, classroom_runner.Run]:
    starter = scratch / "starter repository"
    starter.mkdir()
    (starter / "README.md").write_text("Hand in counted_pointer.hpp here.\n")
    made = run([str(CHECK), "--points", str(points), "--github-classroom", str(starter)], {}, "--github-classroom")
    assert made.returncode == 0, "--github-classroom failed"
    found = {}
    for s in SUBMISSIONS:
        repository = scratch / f"repository of {s.name}"
        shutil.copytree(starter, repository, symlinks=True)
        handed(s, repository, cases)
        done = classroom_runner.run_workflow(repository, scratch / "runner workspace")
        for step in done.steps:
            print(f"=== GitHub Classroom: {s.name}: {step.name} ({step.kind}, status {step.status})\n{step.output}")
        found[s.name] = done
    return found


def main(argv: List[str]) -> int:
    work = Path(argv[0])
    work.mkdir(parents=True, exist_ok=True)
    cases = json.loads((HERE / "corpus.json").read_text())["cases"]
    problems: List[str] = []
    with tempfile.TemporaryDirectory(dir=work, prefix="platforms ") as scratch_name:
        scratch = Path(scratch_name)
        points = scratch / "points.toml"
        points.write_text(POINTS_TOML)
        graded = {"Gradescope": gradescope(scratch, points, cases),
                  "PrairieLearn": prairielearn(scratch, points, cases)}
        classroom = github_classroom(scratch, points, cases)
        for s in SUBMISSIONS:
            want = expected_points(s, cases)
            gs, pl, gh = graded["Gradescope"][s.name], graded["PrairieLearn"][s.name], classroom[s.name]
            got = {
                "Gradescope": {t["name"]: t["score"] for t in gs["tests"]},
                "PrairieLearn": {t["name"]: t["points"] for t in pl["tests"]},
                "GitHub Classroom": {n: gh.tests.get(n, (None, None))[0] for n in BEHAVIOURS},
            }
            for platform, each in got.items():
                if each != want:
                    problems.append(f"{s.name}: {platform} gives {each}, expected {want}")
            if gs["score"] != sum(want.values()):
                problems.append(f"{s.name}: Gradescope's score {gs['score']}, expected {sum(want.values())}")
            if abs(pl["score"] * TOTAL - sum(want.values())) > 1e-9 or not 0 <= pl["score"] <= 1:
                problems.append(f"{s.name}: PrairieLearn's score {pl['score']}, expected {sum(want.values())}/{TOTAL}")
            gradable = s.corpus is not None and cases[s.corpus]["verdict"] != "DOES NOT BUILD"
            if pl["gradable"] is not gradable:
                problems.append(f"{s.name}: PrairieLearn's gradable is {pl['gradable']}, expected {gradable}")
            if gh.failed_step or gh.total != (sum(want.values()), TOTAL):
                problems.append(f"{s.name}: GitHub Classroom's points {gh.total} (failed step: {gh.failed_step}), "
                                f"expected {(sum(want.values()), TOTAL)}")
            if [t["max_points"] for t in pl["tests"]] != [t["max_score"] for t in gs["tests"]]:
                problems.append(f"{s.name}: PrairieLearn's and Gradescope's maximum points differ")
    for p in problems:
        print("PROBLEM:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
