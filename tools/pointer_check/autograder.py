"""The check as a Gradescope autograder: the zip to upload, and what
run_autograder does with each submission.

Gradescope unpacks the zip into ROOT/source, runs setup.sh once when it
builds its image, and for each submission copies run_autograder to
ROOT/run_autograder and runs it with the student's files in
ROOT/submission; the results go to ROOT/results/results.json. ROOT is
/autograder, or $AUTOGRADER_ROOT."""
import json
import math
import shutil
import stat
import tempfile
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from . import behaviours as B
from . import feedback, sandbox, submissions
from .building import HEADER_BUILD_INPUTS, KIT_INPUTS, STANDARDS
from .grading import Points, points_from, shown
from .judging import Mark, Verdict

SETTINGS = "autograder.json"  # in the zip's root: the points, the feedback and the time limit
ZIP_COMMENT = b"made by tools/check_pointer.sh --autograder-zip"
HEADER = "counted_pointer.hpp"
# What the zip holds of the project besides the gradescope folder's two files.
PROJECT_FILES = ("LICENSE", "src", "tests/reference_run.txt", "tools/check_pointer.sh", "tools/pointer_check",
                 *KIT_INPUTS, *HEADER_BUILD_INPUTS)
LEFT_OUT = ("tools/pointer_check/tests", "__pycache__")


class ZipRefused(Exception):
    """The zip cannot be written where it was asked for."""


@dataclass(frozen=True)
class Settings:
    points: Points
    brief: bool
    time_limit: float
    standard: int = 17  # the C++ standard the submissions are compiled as


def project_files(root: Path) -> List[Tuple[Path, str]]:
    """(file, its path in the project) for everything the check needs to
    run on a platform: its code, the sources it compiles, the licence."""
    seen: Dict[str, Path] = {}
    for name in PROJECT_FILES:
        path = root / name
        for f in sorted(path.rglob("*")) if path.is_dir() else [path]:
            rel = f.relative_to(root).as_posix()
            if f.is_file() and not any(part in rel.split("/") or rel.startswith(part) for part in LEFT_OUT):
                seen[rel] = f
    return [(f, rel) for rel, f in sorted(seen.items())]


def copy_project(root: Path, check: Path) -> int:
    """Writes the check's own copy of the project (project_files) into
    `check`, anew, for a platform that runs it from there; returns how many
    files that is."""
    if check.exists():
        shutil.rmtree(check)  # the check's own copy, written here before
    files = project_files(root)
    for source, name in files:
        target = check / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target)
    return len(files)


def _zip_files(root: Path) -> List[Tuple[Path, str]]:
    """(file, its name in the zip) for everything the autograder needs."""
    gradescope = root / "tools/pointer_check/gradescope"
    return project_files(root) + [(gradescope / n, n) for n in ("setup.sh", "run_autograder")]


def settings_json(settings: Settings) -> str:
    return json.dumps({"points": settings.points.as_json(), "feedback": "brief" if settings.brief else "full",
                       "time_limit": settings.time_limit, "std": settings.standard}, indent=2) + "\n"


def refuse_zip(path: Path) -> None:
    """The zip is written only where nothing is, or over a zip that this
    check made."""
    if not path.parent.is_dir():
        raise ZipRefused(f"--autograder-zip {path}: there is no folder {path.parent}")
    if path.is_dir():
        raise ZipRefused(f"--autograder-zip {path} is a folder")
    if path.exists():
        try:
            with zipfile.ZipFile(path) as z:
                ours = z.comment == ZIP_COMMENT
        except (zipfile.BadZipFile, OSError):
            ours = False
        if not ours:
            raise ZipRefused(f"--autograder-zip {path}: the file exists and is not a zip that this check made; "
                             "name another, or remove it")


def build_zip(path: Path, root: Path, settings: Settings) -> int:
    """Writes the autograder's zip; returns how many files it holds."""
    refuse_zip(path)
    files = _zip_files(root)
    data = settings_json(settings)
    with tempfile.NamedTemporaryFile(dir=path.parent, prefix=path.name + ".", suffix=".part", delete=False) as tmp:
        part = Path(tmp.name)
    try:
        with zipfile.ZipFile(part, "w", zipfile.ZIP_DEFLATED) as z:
            z.comment = ZIP_COMMENT
            for f, name in files:
                info = zipfile.ZipInfo.from_file(f, name)
                executable = f.stat().st_mode & stat.S_IXUSR
                info.external_attr = ((0o755 if executable else 0o644) | stat.S_IFREG) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, f.read_bytes())
            z.writestr(zipfile.ZipInfo(SETTINGS, date_time=(2020, 1, 1, 0, 0, 0)), data)
        part.replace(path)
    finally:
        if part.exists():
            part.unlink()
    return len(files) + 1


def read_settings(source: Path) -> Settings:
    """The zip's settings; without the file, equal points and full feedback."""
    path = source / SETTINGS
    data: Dict[str, Any] = json.loads(path.read_text(encoding="utf-8")) if path.exists() else {}
    standard = data.get("std", 17)
    if isinstance(standard, bool) or not isinstance(standard, int) or standard not in STANDARDS:
        raise ValueError(f"{path.name}: \"std\" is {standard!r}, and must be one of {', '.join(map(str, STANDARDS))}")
    return Settings(points_from(data.get("points", {}), str(path.name)), data.get("feedback") == "brief",
                    float(data.get("time_limit", 30.0)), standard)


@dataclass(frozen=True)
class Assessment:
    """One submission checked, as every platform reports it."""
    verdict: Optional[Verdict]  # None: no header was found
    view: Optional[feedback.View]  # how the student is shown it; None with no header
    left_out: Sequence[str] = ()  # handed in besides the header, and not used
    files: Sequence[str] = ()  # what was handed in, when there is no header
    why: str = ""  # why no header was taken, where there is more to say than that there is none

    @property
    def gradable(self) -> bool:
        """Whether the header was found and built, so that its behaviours
        were checked."""
        return self.verdict is not None and bool(self.verdict.judgements)


@dataclass(frozen=True)
class Result:
    """One behaviour of one submission, as a platform's test."""
    name: str
    sentence: str
    earned: float
    worth: float
    mark: Optional[Mark]  # None: not checked (no header, or it does not build)
    text: str  # what the student is shown of it

    @property
    def holds(self) -> bool:
        return self.mark is Mark.HOLDS


def behaviour_results(a: Assessment, points: Points) -> List[Result]:
    """A result per behaviour, in the behaviours' order."""
    out = []
    judgements = a.verdict.judgements if a.verdict else {}
    for b in B.BEHAVIOURS:
        worth = points.worth[b.name]
        judgement = judgements.get(b.name)
        if judgement is None or a.view is None:
            what = a.why or (f"there is no {HEADER}" if a.verdict is None else "the header does not build")
            out.append(Result(b.name, b.sentence, 0, worth, None, f"Not checked: {what}.\n{b.sentence}"))
        else:
            out.append(Result(b.name, b.sentence, points.earned(b.name, judgement.mark), worth, judgement.mark,
                              feedback.behaviour_text(b.name, judgement, a.view)))
    return out


def summary_text(a: Assessment, points: Points, withheld: bool = False) -> str:
    """What a student reads above the behaviours; `withheld`: some
    behaviours' results are shown later, so nothing here tells of them."""
    if a.view is not None:
        return feedback.summary(a.verdict, a.view, points, a.left_out, withheld=withheld)
    if a.why:
        return f"No behaviour could be checked: {a.why}. Score: 0 of {shown(points.total)} points.\n"
    return feedback.summary(None, feedback.View(Path("."), Path(HEADER)), points, (), a.files)


def score(a: Assessment, points: Points) -> float:
    return points.score(a.verdict) if a.view is not None else 0


Check = Callable[[Path, Path, Sequence[str]], Verdict]  # (header, the submission, left out) -> verdict


def assess(submission: Path, settings: Settings, check: Check, hidden: Sequence[Path]) -> Assessment:
    """Finds the submission's header, as every platform does, and checks it."""
    submission = submission.resolve()
    found = submissions.find_header(submission)
    if found.header is None:
        return Assessment(None, None, files=submissions.handed_in(submission), why=found.why)
    header = found.header.resolve()
    left_out = submissions.handed_in(submission, found.header)
    view = feedback.View(submission, header, hidden, settings.brief)
    return Assessment(check(header, submission, left_out), view, left_out)


# Gradescope reads each output as plain text, so that code reads as code
# (its default format would take <T> for markup) and a compiler's caret
# lines keep their columns.
TEXT = "text"


def _test(number: int, r: Result, visibility: str) -> Dict[str, Any]:
    return {"number": str(number), "name": r.name, "score": r.earned, "max_score": r.worth,
            "status": "passed" if r.holds else "failed", "output": r.text, "output_format": TEXT,
            "visibility": visibility}


def results(a: Assessment, settings: Settings, seconds: float) -> Dict[str, Any]:
    """Gradescope's results.json for one submission: a test per behaviour,
    each shown when the points file says."""
    points = settings.points
    tests = [_test(n, r, points.shown_when(r.name)) for n, r in enumerate(behaviour_results(a, points), 1)]
    return {"score": score(a, points), "execution_time": math.ceil(seconds),
            "output": summary_text(a, points, points.withheld),
            "output_format": TEXT, "test_output_format": TEXT, "test_name_format": TEXT, "visibility": "visible",
            "stdout_visibility": "hidden", "tests": tests}


BROKEN = ("The grader could not check this submission: it stopped on a fault of its own, not of the submission. "
          "Your instructor can see why in the grader's own output.\n")


def broken_results(seconds: float) -> Dict[str, Any]:
    """When the check itself could not judge the submission."""
    return {"score": 0, "execution_time": math.ceil(seconds), "visibility": "visible", "stdout_visibility": "hidden",
            "output_format": TEXT, "output": BROKEN, "tests": []}


def write_results(root: Path, data: Dict[str, Any]) -> Path:
    folder = root / "results"
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "results.json"
    part = folder / "results.json.part"
    part.write_text(json.dumps(data, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    part.replace(path)
    return path


def grade(root: Path, settings: Settings, check: Check, hidden: Sequence[Path], started: float,
          clock: Callable[[], float]) -> Dict[str, Any]:
    """The results of the submission in ROOT/submission."""
    a = assess(root / "submission", settings, check, hidden)
    return results(a, settings, clock() - started)


def containment_words(problem: Optional[str]) -> str:
    """The first line of run_autograder's output: the containment that the
    students' runs get, given why none can be made (None: one can)."""
    if problem is None:
        if sandbox.containment() is sandbox.Containment.LAUNCHER:
            return ("containment: the check's own sandbox without namespaces, which this container does not allow: "
                    "the launcher alone (a user of its own for each run, every limit, the seccomp filter, the "
                    "check's files closed to it)")
        return "containment: the check's own sandbox (bubblewrap), inside this container"
    return f"containment: none can be made here, so no submission is run: {problem}"
