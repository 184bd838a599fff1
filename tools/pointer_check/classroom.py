"""The check in GitHub Classroom: the workflow of a student's repository,
.github/workflows/classroom.yml, and the check beside it in .pointer-check/,
written from the points file into a starter repository.

Each push runs the workflow on a GitHub runner: it installs the check's
missing packages, checks the repository's counted_pointer.hpp once (the
step "Check counted_pointer.hpp", which keeps each behaviour's result in
.pointer-check/build/classroom.json), then gives each behaviour a step of
GitHub Classroom's command grader, whose command passes when that
behaviour earns its points (its max-score), and ends with Classroom's
reporter, which adds the points up for the Classroom. The check runs as
root (sudo), so that it can make its sandbox whatever the runner allows
ordinary users; where it cannot, the runner's machine, which GitHub throws
away after the job, is the only containment, and the check's step says so."""
import json
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

from . import behaviours as B
from .autograder import Assessment, Settings, behaviour_results, copy_project, score, settings_json, summary_text
from .grading import Points, shown

WORKFLOW = ".github/workflows/classroom.yml"
CHECK_FOLDER = ".pointer-check"  # the check, in the student's repository
RESULTS = "build/classroom.json"  # in the check's folder: each behaviour's result, for the grader's steps
MARKER = "# Made by tools/check_pointer.sh --github-classroom"  # the workflow's first line
CHECKOUT = "actions/checkout@v4"
COMMAND_GRADER = "classroom-resources/autograding-command-grader@v1"
REPORTER = "classroom-resources/autograding-grading-reporter@v1"
CHECK_STEP = "Check counted_pointer.hpp"
GRADE_COMMAND = f"sudo {CHECK_FOLDER}/tools/check_pointer.sh --github-classroom-grade ."
RESULT_COMMAND = f"{CHECK_FOLDER}/tools/check_pointer.sh --github-classroom-result"


class StarterRefused(Exception):
    """The starter repository cannot be written where it was asked for."""


def runner_id(name: str) -> str:
    """A behaviour's step id: its name in lower case, words joined by -."""
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


def _q(value: str) -> str:
    """A YAML scalar in double quotes (JSON's string is one)."""
    return json.dumps(value)


def workflow(points: Points) -> str:
    """The workflow's text, from the points."""
    steps = [
        [f"- name: {_q('Checkout code')}", f"  uses: {_q(CHECKOUT)}"],
        [f"- name: {_q('Install what the check needs')}", "  timeout-minutes: 20",
         f"  run: {_q(f'sudo {CHECK_FOLDER}/tools/pointer_check/platforms/install_packages.sh')}"],
        [f"- name: {_q(CHECK_STEP)}", "  timeout-minutes: 20", f"  run: {_q(GRADE_COMMAND)}"],
    ]
    for b in B.BEHAVIOURS:
        worth = points.worth[b.name]
        steps.append([f"- name: {_q(b.name)}", f"  id: {_q(runner_id(b.name))}", f"  uses: {_q(COMMAND_GRADER)}",
                      "  with:", f"    test-name: {_q(b.name)}", f"    setup-command: {_q('')}",
                      f"    command: {_q(RESULT_COMMAND + ' ' + _q(b.name))}", "    timeout: 1",
                      f"    max-score: {int(worth)}"])
    ids = [runner_id(b.name) for b in B.BEHAVIOURS]
    steps.append([f"- name: {_q('Autograding Reporter')}", f"  uses: {_q(REPORTER)}", "  env:",
                  *(f"    {i.upper()}_RESULTS: {_q('${{ steps.' + i + '.outputs.result }}')}" for i in ids),
                  "  with:", f"    runners: {_q(','.join(ids))}"])
    head = [
        f"{MARKER} from the points file:",
        "# GitHub Classroom's autograding of counted_pointer.hpp, a test per behaviour with its points.",
        f"# The check is in {CHECK_FOLDER}/; a push that changes either is seen in the repository's history.",
        f"name: {_q('Autograding Tests')}",
        '"on":', f"  - {_q('push')}", f"  - {_q('repository_dispatch')}",
        "permissions:", f"  checks: {_q('write')}", f"  actions: {_q('read')}", f"  contents: {_q('read')}",
        "jobs:", "  run-autograding-tests:", f"    runs-on: {_q('ubuntu-24.04')}",
        f"    if: {_q(chr(36) + '{{ github.actor != ' + repr('github-classroom[bot]') + ' }}')}",
        "    timeout-minutes: 60", "    steps:",
    ]
    return "\n".join(head + ["      " + line for step in steps for line in step]) + "\n"


def refuse_starter(folder: Path, points: Points) -> None:
    if not folder.is_dir():
        raise StarterRefused(f"--github-classroom {folder}: there is no folder {folder} (the starter repository)")
    fractions = [name for name, worth in points.worth.items() if not float(worth).is_integer()]
    if fractions:
        raise StarterRefused("--github-classroom: GitHub Classroom's command grader gives whole points, and the "
                             f"points file gives a fraction to {', '.join(fractions)}")
    flow = folder / WORKFLOW
    if flow.exists() and not flow.read_text(encoding="utf-8", errors="replace").startswith(MARKER):
        raise StarterRefused(f"--github-classroom {folder}: {WORKFLOW} exists and was not written by the check; "
                             "move it away, or name another folder")
    check = folder / CHECK_FOLDER
    if check.exists() and not (check / "autograder.json").is_file():
        raise StarterRefused(f"--github-classroom {folder}: {CHECK_FOLDER} exists and is not the check's; "
                             "move it away, or name another folder")


def write_starter(folder: Path, root: Path, settings: Settings) -> int:
    """Writes the workflow and the check into the starter repository
    `folder`; returns how many files that is."""
    refuse_starter(folder, settings.points)
    check = folder / CHECK_FOLDER
    copied = copy_project(root, check)
    (check / "autograder.json").write_text(settings_json(settings), encoding="utf-8")
    (check / ".gitignore").write_text("build/\n")
    flow = folder / WORKFLOW
    flow.parent.mkdir(parents=True, exist_ok=True)
    flow.write_text(workflow(settings.points), encoding="utf-8")
    return copied + 3


@dataclass(frozen=True)
class Outcome:
    """What a behaviour's step of the command grader does: its output, and
    whether it passes (exit status 0), which gives it its max-score."""
    passed: bool
    text: str


def results(a: Optional[Assessment], settings: Settings, said: str = "") -> Dict[str, Any]:
    """What the check's step keeps for the grader's steps; with no
    assessment, the check could not judge the repository, and `said` why."""
    points = settings.points
    if a is None:
        return {"broken": said, "behaviours": {}}
    behaviours = {}
    for r in behaviour_results(a, points):
        passed = r.mark is not None and (r.holds or (r.worth > 0 and r.earned == r.worth))
        behaviours[r.name] = {"passed": passed, "points": r.earned, "max points": r.worth, "text": r.text}
    return {"summary": summary_text(a, points), "score": score(a, points), "max score": points.total,
            "behaviours": behaviours}


def outcome(data: Dict[str, Any], name: str) -> Outcome:
    """A behaviour's step, from what the check's step kept."""
    if data.get("broken"):
        return Outcome(False, f"The check could not judge this repository: {data['broken']}")
    kept = data["behaviours"].get(name)
    if kept is None:
        return Outcome(False, f"The check kept no result for {name!r}.")
    word = "passes" if kept["passed"] else "fails"
    return Outcome(bool(kept["passed"]), f"{name}: {word}, {shown(kept['points'])} of {shown(kept['max points'])} "
                                         f"points.\n{kept['text']}\n")


def read_results(path: Path) -> Tuple[Optional[Dict[str, Any]], str]:
    try:
        return json.loads(path.read_text(encoding="utf-8")), ""
    except OSError:
        return None, f"there are no results in {path}: the step {CHECK_STEP!r} did not run to its end; see its output"
    except ValueError as e:
        return None, f"the results in {path} cannot be read ({e})"


def printed(a: Assessment, settings: Settings) -> List[str]:
    """What the check's step prints: the summary and each behaviour."""
    lines = [summary_text(a, settings.points)]
    for r in behaviour_results(a, settings.points):
        lines.append(f"{r.name}: {shown(r.earned)} of {shown(r.worth)}\n" +
                     "".join("  " + line + "\n" for line in r.text.splitlines()))
    return lines
