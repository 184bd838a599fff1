"""The check as a PrairieLearn external grader: the question folder that an
instructor copies into a course, and the results.json of one submission.

PrairieLearn runs a question's grading job in a container of the image that
info.json names, with the question's tests/ folder in /grade/tests and the
student's files in /grade/student, runs the entry point and reads
/grade/results/results.json. The image holds the check itself in
/opt/counted-pointer (made from the question's image/ folder, its kit built
when the image is built); tests/run.sh runs it on /grade, or on the folder
that GRADE_ROOT names. The points, feedback and time limit are in
tests/autograder.json, so that changing them needs no new image."""
import json
import shutil
import uuid
from pathlib import Path
from typing import Any, Dict

from .autograder import Assessment, Settings, behaviour_results, copy_project, settings_json, summary_text
from .judging import Mark

HERE = Path(__file__).resolve().parent / "prairielearn"
MARKER = ".made-by-pointer-check"  # in a question folder that this check wrote
CHECK_FOLDER = "image/counted-pointer"  # the check, as the Dockerfile copies it into the image
SETTINGS = "tests/autograder.json"
ENTRY_POINT = "/grade/tests/run.sh"
DEFAULT_IMAGE = "counted-pointer-grader"
# A grading job's time limit, in time limits of one run: a header that hangs
# costs one at each of its runs, a few at once.
JOB_LIMITS = 10


class QuestionRefused(Exception):
    """The question folder cannot be written where it was asked for."""


def refuse_question(folder: Path) -> None:
    """A question is written only into a new or empty folder, or over one
    that this check wrote."""
    if folder.exists() and not folder.is_dir():
        raise QuestionRefused(f"--prairielearn-question {folder} is a file")
    if not folder.parent.is_dir():
        raise QuestionRefused(f"--prairielearn-question {folder}: there is no folder {folder.parent}")
    if folder.is_dir() and any(folder.iterdir()) and not (folder / MARKER).is_file():
        raise QuestionRefused(f"--prairielearn-question {folder} holds files that the check did not write; "
                              "name a new folder")


def info(question_id: str, image: str, settings: Settings) -> Dict[str, Any]:
    return {
        "uuid": question_id,
        "title": "counted_ptr: a reference-counted pointer",
        "topic": "C++",
        "tags": ["counted_ptr", "externally graded"],
        "type": "v3",
        "singleVariant": True,
        "gradingMethod": "External",
        "externalGradingOptions": {
            "enabled": True,
            "image": image,
            "entrypoint": ENTRY_POINT,
            "timeout": int(JOB_LIMITS * settings.time_limit),
        },
    }


def write_question(folder: Path, root: Path, settings: Settings, image: str) -> int:
    """Writes the question folder; returns how many files it holds. A folder
    written before keeps its question's uuid, so that PrairieLearn takes it
    for the same question."""
    refuse_question(folder)
    question_id = str(uuid.uuid4())
    kept = folder / "info.json"
    if kept.is_file():
        try:
            question_id = str(json.loads(kept.read_text(encoding="utf-8"))["uuid"])
        except (ValueError, KeyError, TypeError):
            pass
    folder.mkdir(exist_ok=True)
    (folder / MARKER).write_text("written by tools/check_pointer.sh --prairielearn-question\n")
    check = folder / CHECK_FOLDER
    copied = copy_project(root, check)
    (folder / "tests").mkdir(exist_ok=True)
    shutil.copy2(HERE / "run.sh", folder / "tests/run.sh")
    shutil.copy2(HERE / "Dockerfile", folder / "image/Dockerfile")
    shutil.copy2(HERE / "question.html", folder / "question.html")
    (folder / SETTINGS).write_text(settings_json(settings), encoding="utf-8")
    kept.write_text(json.dumps(info(question_id, image, settings), indent=2) + "\n", encoding="utf-8")
    return copied + 5


WORDS = {Mark.HOLDS: "holds", Mark.FAILS: "does not hold", Mark.NOT_JUDGED: "not judged"}


def results(a: Assessment, settings: Settings) -> Dict[str, Any]:
    """PrairieLearn's results.json: a test per behaviour; a submission with
    no header or one that does not build is not gradable (it costs the
    student no attempt); the score is the share of the points, in [0, 1]."""
    points = settings.points
    tests = []
    for r in behaviour_results(a, points):
        word = "not checked" if r.mark is None else WORDS[r.mark]
        tests.append({"name": r.name, "description": r.sentence, "points": r.earned, "max_points": r.worth,
                      "message": word, "output": r.text})
    score = points.score(a.verdict) / points.total if a.gradable else 0
    return {"gradable": a.gradable, "score": score, "message": summary_text(a, points), "tests": tests}


def broken_results(said: str) -> Dict[str, Any]:
    """When the check itself could not judge the submission: not gradable,
    so it costs no attempt."""
    return {"gradable": False, "score": 0, "message": said, "tests": []}
