"""The check as a Gradescope autograder: the zip to upload, and what
run_autograder does with each submission.

Gradescope unpacks the zip into ROOT/source, runs setup.sh once when it
builds its image, and for each submission copies run_autograder to
ROOT/run_autograder and runs it with the student's files in
ROOT/submission; the results go to ROOT/results/results.json. ROOT is
/autograder, or $AUTOGRADER_ROOT."""
import json
import math
import stat
import tempfile
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from . import behaviours as B
from . import feedback, sandbox
from .building import HEADER_BUILD_INPUTS, KIT_INPUTS
from .grading import Points, points_from, shown
from .judging import Verdict

SETTINGS = "autograder.json"  # in the zip's root: the points, the feedback and the time limit
ZIP_COMMENT = b"made by tools/check_pointer.sh --autograder-zip"
HEADER = "counted_pointer.hpp"
# What the zip holds of the project besides the gradescope folder's two files.
PROJECT_FILES = ("LICENSE", "src", "tools/check_pointer.sh", "tools/pointer_check", *KIT_INPUTS,
                 *HEADER_BUILD_INPUTS)
LEFT_OUT = ("tools/pointer_check/tests", "__pycache__")


class ZipRefused(Exception):
    """The zip cannot be written where it was asked for."""


@dataclass(frozen=True)
class Settings:
    points: Points
    brief: bool
    time_limit: float


def _zip_files(root: Path) -> List[Tuple[Path, str]]:
    """(file, its name in the zip) for everything the autograder needs."""
    seen: Dict[str, Path] = {}
    for name in PROJECT_FILES:
        path = root / name
        for f in sorted(path.rglob("*")) if path.is_dir() else [path]:
            rel = f.relative_to(root).as_posix()
            if f.is_file() and not any(part in rel.split("/") or rel.startswith(part) for part in LEFT_OUT):
                seen[rel] = f
    gradescope = root / "tools/pointer_check/gradescope"
    return [(f, rel) for rel, f in sorted(seen.items())] + [(gradescope / n, n) for n in ("setup.sh", "run_autograder")]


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
    data = json.dumps({"points": settings.points.as_json(), "feedback": "brief" if settings.brief else "full",
                       "time_limit": settings.time_limit}, indent=2) + "\n"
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
    return Settings(points_from(data.get("points", {}), str(path.name)), data.get("feedback") == "brief",
                    float(data.get("time_limit", 30.0)))


def find_header(submission: Path) -> Tuple[Optional[Path], str]:
    """The submitted counted_pointer.hpp: at the top, else the only one in a
    folder below (an uploaded folder); else None and why. A link is never
    taken for it: it could lead the check to a file of the grader's."""
    top = submission / HEADER
    if top.is_file() and not top.is_symlink():
        return top, ""
    found = sorted(p for p in submission.rglob(HEADER) if p.is_file() and not p.is_symlink())
    if len(found) == 1:
        return found[0], ""
    if found:
        names = ", ".join(p.relative_to(submission).as_posix() for p in found[:5])
        return None, f"there are {len(found)} files named {HEADER} ({names}); hand in one"
    return None, ""


def handed_in(submission: Path) -> List[str]:
    if not submission.is_dir():
        return []
    return sorted(p.relative_to(submission).as_posix() + ("/" if p.is_dir() else "")
                  for p in submission.iterdir())


def _test(number: int, name: str, score: float, worth: float, passed: bool, output: str) -> Dict[str, Any]:
    return {"number": str(number), "name": name, "score": score, "max_score": worth,
            "status": "passed" if passed else "failed", "output": output, "visibility": "visible"}


def results(verdict: Optional[Verdict], view: Optional[feedback.View], settings: Settings, left_out: Sequence[str],
            files: Sequence[str], seconds: float, why_none: str = "") -> Dict[str, Any]:
    """Gradescope's results.json for one submission: a test per behaviour."""
    points = settings.points
    tests = []
    judgements = verdict.judgements if verdict else {}
    for n, b in enumerate(B.BEHAVIOURS, 1):
        worth = points.worth[b.name]
        judgement = judgements.get(b.name)
        if judgement is None or view is None:
            what = why_none or ("there is no counted_pointer.hpp" if verdict is None else "the header does not build")
            tests.append(_test(n, b.name, 0, worth, False, f"Not checked: {what}.\n{b.sentence}"))
        else:
            earned = points.earned(b.name, judgement.mark)
            tests.append(_test(n, b.name, earned, worth, judgement.holds,
                               feedback.behaviour_text(b.name, judgement, view)))
    if view is not None:
        output = feedback.summary(verdict, view, points, left_out)
    elif why_none:
        output = f"No behaviour could be checked: {why_none}. Score: 0 of {shown(points.total)} points.\n"
    else:
        output = feedback.summary(None, feedback.View(Path("."), Path(HEADER)), points, (), files)
    return {"score": points.score(verdict) if view is not None else 0, "execution_time": math.ceil(seconds),
            "output": output, "visibility": "visible", "stdout_visibility": "hidden", "tests": tests}


def broken_results(seconds: float) -> Dict[str, Any]:
    """When the check itself could not judge the submission."""
    return {"score": 0, "execution_time": math.ceil(seconds), "visibility": "visible", "stdout_visibility": "hidden",
            "output": "The grader could not check this submission: it stopped on a fault of its own, not of the "
                      "submission. Your instructor can see why in the autograder's output.\n", "tests": []}


def write_results(root: Path, data: Dict[str, Any]) -> Path:
    folder = root / "results"
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "results.json"
    part = folder / "results.json.part"
    part.write_text(json.dumps(data, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    part.replace(path)
    return path


Check = Callable[[Path, Path], Tuple[Verdict, List[str]]]  # (header, its folder) -> (verdict, left out)


def grade(root: Path, settings: Settings, check: Check, hidden: Sequence[Path], started: float,
          clock: Callable[[], float]) -> Dict[str, Any]:
    """The results of the submission in ROOT/submission."""
    submission = (root / "submission").resolve()
    header, why = find_header(submission)
    if header is None:
        return results(None, None, settings, (), handed_in(submission), clock() - started, why)
    view = feedback.View(submission, header.resolve(), hidden, settings.brief)
    verdict, left_out = check(header.resolve(), header.resolve().parent)
    return results(verdict, view, settings, left_out, (), clock() - started)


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
