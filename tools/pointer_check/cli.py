"""The command line: one header, or a whole class of them."""
import argparse
import io
import json
import hashlib
import os
import signal
import sys
import threading
import time
import traceback
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, List, NoReturn, Optional, Sequence, Tuple, cast

from . import behaviours as B
from . import autograder, class_report, classroom, feedback, junit, prairielearn, similarity, submissions
from . import workers
from .building import STANDARDS, Kit, Log, digest, locked
from .checking import Context, check_header, reference_run, runs_folder, work_folder
from .grading import EQUAL, Points, PointsError, load_points
from .grading import shown as shown_points
from .judging import Verdict
from .reporting import (CHECK_ERROR, COLUMNS, OLDER_COLUMNS, csv_rows, markdown_table, merged_cells, read_csv, row_of,
                        verdict_text, write_csv, write_csv_cells)
from . import runs, sandbox
from .runs import Runner

ROOT = Path(__file__).resolve().parents[2]
MARKER = ".pointer-check"
PASS, FAIL, BAD_USE, CHECK_BROKEN = 0, 1, 2, 3

USAGE = """\
tools/check_pointer.sh [options] STUDENT            check one counted_pointer.hpp
       tools/check_pointer.sh [options] --class CLASS_DIR [--only NAME...]
                                                   check every student of CLASS_DIR (or only those named)
       tools/check_pointer.sh [--points FILE] [--feedback brief] --autograder-zip FILE
                                                   make Gradescope's autograder.zip
       tools/check_pointer.sh [--points FILE] [--feedback brief] [--image NAME] --prairielearn-question DIR
                                                   write a PrairieLearn question folder
       tools/check_pointer.sh [--points FILE] [--feedback brief] --github-classroom DIR
                                                   write GitHub Classroom's workflow into a starter repository

STUDENT is a folder holding counted_pointer.hpp (at its top, or in one folder
of it), or the header's own path. Only that header is used, with this
project's tracer_element.hpp; the verdict names the other files it left out.
A class folder holds a folder per student, files named for students
(NAME_counted_pointer.hpp), or Gradescope's export of the submissions."""

EPILOG = """\
exit status: 0 every behaviour holds (every student passes), 1 one does not
or the header does not build (some student does not pass), 2 bad use,
3 the check itself is broken: this project's own header does not pass it,
or the check stopped on an error of its own (CHECK ERROR in a student's row)."""


class Usage(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise Usage(message)


def usable_cores() -> int:
    """The cores this process may run on (taskset, a container's cpuset), not
    the machine's."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1  # where the system does not tell


def parser() -> Parser:
    p = Parser(prog="tools/check_pointer.sh", usage=USAGE, epilog=EPILOG,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("student", nargs="?", help="a folder holding counted_pointer.hpp, or the header itself")
    p.add_argument("--class", dest="class_dir", metavar="CLASS_DIR",
                   help="check each folder directly under CLASS_DIR as one student")
    p.add_argument("--build-dir", metavar="DIR",
                   help="where everything is built and kept (default: build/check in this project)")
    p.add_argument("-j", "--jobs", type=int, default=usable_cores(), metavar="N",
                   help="programs run at once (default: the number of cores this check may run on); "
                        "a large class is checked in parts, processes of their own that share N, and "
                        "students up to 4 times as many at once, as their runs mostly wait")
    p.add_argument("--csv", metavar="FILE", help="with --class: also write the table as CSV")
    p.add_argument("--time-limit", type=float, default=30.0, metavar="SECONDS",
                   help="a run or a group of tests taking longer is stopped and fails (default: 30)")
    p.add_argument("--no-sandbox", action="store_true",
                   help="run the students' code as this user, not contained (where no sandbox can be made); "
                        "each verdict says so")
    p.add_argument("--points", metavar="FILE",
                   help='TOML: points of a behaviour, one "behaviour" = N line each (default: 1 each)')
    p.add_argument("--junit", metavar="FILE", help="also write the verdicts as JUnit XML, a test suite per student")
    p.add_argument("--feedback", choices=("full", "brief"), default="full",
                   help="brief: print a student's verdict, and write JUnit's failures, with one reason a "
                        "behaviour (the first), not every probe's")
    p.add_argument("--std", type=int, choices=STANDARDS, default=17, metavar="{17,20,23}",
                   help="the C++ standard the students' headers are compiled as (default: 17)")
    p.add_argument("--only", nargs="+", metavar="NAME",
                   help="with --class: check only these students (by name, or by folder or file) and update their "
                        "rows in the existing --csv, --junit and --report files, leaving the others as they were")
    p.add_argument("--report", metavar="FILE.html",
                   help="with --class: also write the class report, one page that works offline")
    p.add_argument("--autograder-zip", metavar="FILE",
                   help="write Gradescope's autograder.zip, with the points and feedback given, and stop")
    p.add_argument("--prairielearn-question", metavar="DIR",
                   help="write a PrairieLearn question folder (info.json, question.html, tests/, image/) into "
                        "DIR, with the points and feedback given, and stop")
    p.add_argument("--image", metavar="NAME", default=prairielearn.DEFAULT_IMAGE,
                   help="with --prairielearn-question: the grading image that info.json names (default: "
                        f"{prairielearn.DEFAULT_IMAGE}), built from the folder's image/")
    p.add_argument("--github-classroom", metavar="DIR",
                   help=f"write GitHub Classroom's workflow ({classroom.WORKFLOW}) and the check "
                        f"({classroom.CHECK_FOLDER}/) into the starter repository DIR, and stop")
    # What the platforms run: Gradescope's run_autograder, PrairieLearn's
    # entry point, and the steps of GitHub Classroom's workflow.
    p.add_argument("--autograder", metavar="ROOT", help=argparse.SUPPRESS)
    p.add_argument("--prairielearn", metavar="ROOT", help=argparse.SUPPRESS)
    p.add_argument("--github-classroom-grade", metavar="REPOSITORY", help=argparse.SUPPRESS)
    p.add_argument("--github-classroom-result", metavar="BEHAVIOUR", help=argparse.SUPPRESS)
    # A part of a class, checked in a process of its own (workers.py).
    p.add_argument("--class-part", action="store_true", help=argparse.SUPPRESS)
    return p


# What writes a platform's files and stops, and what a platform runs.
WRITERS = ("autograder_zip", "prairielearn_question", "github_classroom")
PLATFORM_RUNS = ("autograder", "prairielearn", "github_classroom_grade", "github_classroom_result")


def parse(argv: List[str]) -> argparse.Namespace:
    args = parser().parse_args(argv)
    args.grading = EQUAL
    if args.points:
        try:
            args.grading = load_points(Path(args.points))
        except PointsError as e:
            raise Usage(str(e)) from e
    given = [name for name in WRITERS + PLATFORM_RUNS if getattr(args, name)]
    if given:
        what = "--" + given[0].replace("_", "-")
        if len(given) > 1 or args.student or args.class_dir or args.csv or args.junit or args.report or args.only:
            raise Usage(f"{what} takes no student, --class, --only, --csv, --junit, --report or other platform")
        try:
            if args.autograder_zip:
                autograder.refuse_zip(Path(args.autograder_zip))
            if args.prairielearn_question:
                prairielearn.refuse_question(Path(args.prairielearn_question))
            if args.github_classroom:
                classroom.refuse_starter(Path(args.github_classroom), args.grading)
        except (autograder.ZipRefused, prairielearn.QuestionRefused, classroom.StarterRefused) as e:
            raise Usage(str(e)) from e
        return args
    if (args.student is None) == (args.class_dir is None):
        raise Usage("name one student folder or header, or --class CLASS_DIR")
    for flag, value in (("--csv", args.csv), ("--report", args.report), ("--only", args.only)):
        if value and not args.class_dir:
            raise Usage(f"{flag} goes with --class")
    if args.csv:
        refuse_csv(Path(args.csv))
    if args.junit:
        refuse_junit(Path(args.junit))
    if args.report:
        try:
            class_report.refuse_report(Path(args.report))
        except class_report.ReportRefused as e:
            raise Usage(str(e)) from e
    if args.class_part and (not args.class_dir or args.only):
        raise Usage("--class-part goes with --class, and no --only")
    if args.only:
        refuse_regrade(args)
    if args.jobs < 1:
        raise Usage("-j needs a number of at least 1")
    if args.time_limit <= 0:
        raise Usage("--time-limit needs a positive number of seconds")
    return args


# The header row of the tables that the check wrote before they had scores.
COLUMNS_BEFORE_SCORES = ("student", "verdict", "does not hold", "first difference", "verdict and log")
TABLES = (COLUMNS, *OLDER_COLUMNS, COLUMNS_BEFORE_SCORES)


def refuse_regrade(args: argparse.Namespace) -> None:
    """--only updates files that a check of the whole class wrote: each one
    named must be there, and of this check's making with today's columns."""
    for flag, value in (("--csv", args.csv), ("--junit", args.junit), ("--report", args.report)):
        if value and not Path(value).is_file():
            raise Usage(f"--only updates an existing {flag} file, and there is no {value}: check the whole class "
                        "first")
    if args.csv:
        try:
            read_csv(Path(args.csv))
        except ValueError as e:
            raise Usage(f"--only --csv: {e}; check the whole class again to write it anew") from e
    if args.report:
        try:
            class_report.read_report(Path(args.report))
        except (class_report.ReportRefused, ValueError) as e:
            raise Usage(str(e)) from e


def refuse_csv(path: Path) -> None:
    """The CSV file is written only where nothing is, or over a table this
    check wrote: never over a file of someone else's."""
    if not path.parent.is_dir():
        raise Usage(f"--csv {path}: there is no folder {path.parent}")
    if path.is_dir():
        raise Usage(f"--csv {path} is a folder")
    if path.exists():
        with open(path, encoding="utf-8", errors="replace", newline="") as f:
            first = f.readline().rstrip("\r\n")
        if first not in (",".join(c) for c in TABLES):
            raise Usage(f"--csv {path}: the file exists and is not a table that this check wrote; "
                        "name another, or remove it")


def refuse_junit(path: Path) -> None:
    """The JUnit file, like the CSV, is written only over one of its own."""
    if not path.parent.is_dir():
        raise Usage(f"--junit {path}: there is no folder {path.parent}")
    if path.is_dir():
        raise Usage(f"--junit {path} is a folder")
    if path.exists() and not junit.written_by_check(path):
        raise Usage(f"--junit {path}: the file exists and is not a report that this check wrote; "
                    "name another, or remove it")


def prepare_build_folder(path: Path) -> Path:
    """The build folder, made if missing; refuses one with files that this
    check did not make, so that it never writes over them."""
    path = path.resolve()
    if path.exists() and not path.is_dir():
        raise Usage(f"the build folder {path} is a file")
    if path.is_dir() and any(path.iterdir()) and not (path / MARKER).exists():
        raise Usage(f"the build folder {path} holds files that the check did not make; name another "
                    "with --build-dir")
    path.mkdir(parents=True, exist_ok=True)
    (path / MARKER).write_text("made by tools/check_pointer.sh\n")
    return path


def find_header(arg: str) -> Tuple[Path, Path]:
    """(the header, the student's folder) for a student argument: a folder,
    whose header the finder of every platform finds, or a header's path."""
    given = Path(arg)
    if submissions.is_folder(given):
        found = submissions.find_header(given)
        if found.header is None:
            raise Usage(f"there is no counted_pointer.hpp in {arg}" + (f": {found.why}" if found.why else ""))
        return found.header.resolve(), given.resolve()
    if submissions.is_regular(given):
        return given.resolve(), given.resolve().parent
    if given.is_symlink():
        raise Usage(f"{arg} is a link, which the check never follows: name the file itself")
    raise Usage(f"{arg} is neither a folder nor a file")


UNCONTAINED = ("Run with --no-sandbox: the header's code ran as the check's own user, with its files, "
               "network and processes, not contained.\n")


def check_one(ctx: Context, header: Path, others: Sequence[str], work: Path, points: Points = EQUAL
              ) -> Tuple[Verdict, str]:
    """Checks one header in its own folder `work`; two checks of one header
    that share a build folder take turns at it. The verdict and the log are
    written in `work` itself, where the sandboxes cannot reach (they write
    only into its build/ and run/), once every run of the header is over.
    `others`: what the student handed in besides, and was left out. The
    verdict and its text."""
    work.mkdir(parents=True, exist_ok=True)
    with locked(work / "check.lock"):
        log = Log()
        verdict = check_header(ctx, header, work, log)
        runs.reap_orphans()
        log_path = work / "check.log"
        log.write(log_path)
        text = verdict_text(header, verdict, others, log_path)
        text += f"Score: {shown_points(points.score(verdict))} of {shown_points(points.total)} points.\n"
        if not ctx.runner.sandboxed:
            text += UNCONTAINED
        (work / "verdict.txt").write_text(text, encoding="utf-8", errors="backslashreplace")
    return verdict, text


def progress(what: str) -> None:
    """One line on standard error about what the check is doing at length."""
    print(f"check: {what}", file=sys.stderr, flush=True)


def self_check(ctx: Context, build: Path) -> Optional[str]:
    """Checks the project's own header with this very kit; None when it
    passes, else what to say. Its run shows how many allocations a correct
    pointer's run makes, which bounds every student's sweep. The result is
    kept until anything changes."""
    header = ROOT / "src/counted_pointer.hpp"
    work = runs_folder(build, "self", ctx.runner.sandboxed)
    work.mkdir(exist_ok=True)
    inputs = ("src", "tests/reference_run.txt", *check_sources())
    stamp = hashlib.sha256((ctx.kit.header_build_stamp() + digest(ROOT, inputs) +
                            f" {ctx.standard} {ctx.runner.sandboxed}").encode()).hexdigest()
    with locked(build / "self.lock"):
        stamp_file = work / "passed.stamp"
        kept = work / "allocations"
        if stamp_file.exists() and stamp_file.read_text() == stamp and kept.exists():
            ctx.sweep_cap, ctx.sweep_floor = sweep_bounds(int(kept.read_text()))
            return None
        progress("checking this project's own counted_pointer.hpp with the kit first (kept until the project "
                 "changes)")
        verdict, _ = check_one(ctx, header, (), work)
        if verdict.verdict == "PASS" and verdict.allocations:
            kept.write_text(str(verdict.allocations))
            stamp_file.write_text(stamp)
            ctx.sweep_cap, ctx.sweep_floor = sweep_bounds(verdict.allocations)
            progress("this project's own header passes")
            return None
    return broken_check(verdict, str(work / "verdict.txt"))


def check_sources() -> List[str]:
    """What the check is made of, as paths in this project: all of its
    folder but its own tests (thousands of files, none of which the check
    reads)."""
    return sorted(str(p.relative_to(ROOT)) for p in (ROOT / "tools/pointer_check").iterdir()
                  if p.name not in ("tests", "__pycache__"))


def sweep_bounds(allocations: int) -> Tuple[int, int]:
    """(the most allocations failed, the fewest any correct pointer makes)
    for students' headers, from the count of this project's own: a header
    with two allocations for each value, or one, or a control record, makes
    no more than twice as many and no fewer than half."""
    return 2 * allocations, (allocations + 1) // 2


def broken_check(verdict: Verdict, kept: str) -> str:
    """What to say when this project's own header does not pass: the fault
    is the check's, or the machine's, never a student's."""
    failing = verdict.failing + verdict.unjudged
    what = ", ".join(failing) if failing else ("it does not build" if verdict.verdict == "DOES NOT BUILD"
                                               else "its allocations could not be counted")
    text = f"The check itself is broken: this project's own counted_pointer.hpp does not pass it ({what}).\n"
    reasons = [f"  {name}: {r}" for name in failing for r in verdict.judgements[name].reasons[:2]]
    if reasons:
        text += "\n".join(reasons) + "\n"
    return text + ("The fault is in the demonstration, the tracer, the check's kit or this machine (a behaviour "
                   "not judged here cannot be judged for any header), not in the header under check;\nthe "
                   "project's own tests (cmake --workflow --preset test) show where. Its verdict: " + kept + "\n")


def shown(name: str) -> str:
    """A file name as it can be printed: bytes that are not UTF-8 as \\xNN."""
    return os.fsencode(name).decode("utf-8", errors="backslashreplace")


STOPPED_BY: Dict[int, str] = {signal.SIGINT: "Ctrl-C (SIGINT)", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}


QUIET_STOP = False  # a part of a class: the check that started it says it


def stopped(signum: int, _frame: object) -> None:
    """SIGINT, SIGTERM, SIGHUP: every live run is stopped, one line said,
    and the check exits with 128 + the signal's number, writing nothing."""
    workers.stop_parts()
    runs.stop_all()
    if QUIET_STOP:
        os._exit(128 + signum)
    sys.stderr.write(f"check: stopped by {STOPPED_BY.get(signum, signum)}: every run it started is stopped; "
                     "verdicts and tables of unfinished checks were not written\n")
    sys.stderr.flush()
    os._exit(128 + signum)


def main(argv: List[str]) -> int:
    # A path that is not UTF-8 is printed with \xNN, never stops the check.
    for stream in (sys.stdout, sys.stderr):
        cast(io.TextIOWrapper, stream).reconfigure(errors="backslashreplace")
    # A part of a class is quiet from its first moment: a signal may reach it
    # while it is still starting, before it knows its students.
    global QUIET_STOP
    QUIET_STOP = "--class-part" in argv
    for signum in STOPPED_BY:
        signal.signal(signum, stopped)
    runs.adopt_orphans()
    try:
        return run(argv)
    except Exception:  # the check's own fault, said as such
        print("The check itself is broken: it stopped on an error of its own:\n" + traceback.format_exc(),
              end="", file=sys.stderr)
        return CHECK_BROKEN


def settings_of(args: argparse.Namespace) -> autograder.Settings:
    return autograder.Settings(args.grading, args.feedback == "brief", args.time_limit, args.std)


def write_platform(args: argparse.Namespace) -> None:
    """Writes what a platform is given: Gradescope's zip, PrairieLearn's
    question folder, GitHub Classroom's starter repository."""
    if args.autograder_zip:
        count = autograder.build_zip(Path(args.autograder_zip), ROOT, settings_of(args))
        print(f"Wrote {args.autograder_zip} ({count} files): upload it as the autograder of a Gradescope "
              "programming assignment (Ubuntu 24.04 base image).")
    elif args.prairielearn_question:
        folder = Path(args.prairielearn_question)
        count = prairielearn.write_question(folder, ROOT, settings_of(args), args.image)
        print(f"Wrote {folder} ({count} files): copy it into a course's questions/; build its grading image from "
              f"{folder / 'image'} and push it as {args.image}, the image that info.json names.")
    else:
        folder = Path(args.github_classroom)
        count = classroom.write_starter(folder, ROOT, settings_of(args))
        print(f"Wrote {folder / classroom.WORKFLOW} and {folder / classroom.CHECK_FOLDER}/ ({count} files): commit "
              "them in the starter repository of the GitHub Classroom assignment.")


def run(argv: List[str]) -> int:
    if any(a in ("-h", "--help") for a in argv):
        try:
            parse(["--help"])
        except SystemExit:
            return PASS
    try:
        args = parse(argv)
        if any(getattr(args, name) for name in WRITERS):
            write_platform(args)
            return PASS
        if args.github_classroom_result:
            return classroom_result(args.github_classroom_result)
        for platform in PLATFORMS:
            if getattr(args, platform.flag):
                return run_platform(platform, Path(getattr(args, platform.flag)), args)
        build = prepare_build_folder(Path(args.build_dir) if args.build_dir else ROOT / "build/check")
        if args.class_dir:
            try:
                students = submissions.class_students(Path(args.class_dir))
                chosen = submissions.chosen(students, args.only) if args.only else students
            except submissions.ClassError as e:
                raise Usage(str(e)) from e
            if not students:
                raise Usage(f"there is no student in {args.class_dir}")
        else:
            header, folder = find_header(args.student)
    except Usage as e:
        print(f"check: {e}\nusage: {USAGE}\n(--help for the options)", file=sys.stderr)
        return BAD_USE

    ctx = open_check(build, args)
    if ctx is None:
        return CHECK_BROKEN

    if not args.class_dir:
        name = folder.name if header.name == "counted_pointer.hpp" else header.stem
        work = work_folder(runs_folder(build, "students", ctx.runner.sandboxed), name, header)
        others = submissions.handed_in(folder, header)
        started = time.monotonic()
        verdict, text = check_one(ctx, header, others, work, args.grading)
        seconds = time.monotonic() - started
        view = feedback.View(folder, header, (ROOT, build), args.feedback == "brief")
        if args.feedback == "brief":
            text = feedback.verdict_text(verdict, view, args.grading, others)
        print(text, end="")
        if args.junit:
            junit.write_junit(Path(args.junit), [junit.Student(shown(folder.name), verdict, view, others,
                                                               seconds=seconds)], args.grading)
        return PASS if verdict.verdict == "PASS" else FAIL
    if args.class_part:
        return check_part(ctx, students, build, args)
    return check_class(ctx, students, chosen, build, args)


def bound_from_kit(kit: Kit, build: Path) -> List[Path]:
    """What a header's sandboxes bind from the kit: the staged sources, the
    fault injection's object and the precompiled standard headers; the
    build folder's students' folders."""
    return [Path(kit["stage"]), Path(kit["objects"]), Path(kit["entry"]), Path(kit["std_demo"]),
            Path(kit["std_driver"]), build]


def open_check(build: Path, args: argparse.Namespace, closed: Optional[Sequence[Path]] = None,
               say: Callable[[str], None] = lambda _: None) -> Optional[Context]:
    """The kit, built if need be, the students' code's containment made
    ready, and the check's self-check passed; None when the check itself is
    broken, or no containment can be had, once it has said why. `closed`:
    the check runs in a grading platform's container, thrown away after it,
    where the launcher may contain the runs alone if bwrap cannot, closing
    these (with this project and the build folder) to the students' runs by
    their modes; on any other machine (None) nothing of the instructor's is
    changed, and no bwrap is a containment that cannot be made. `say` is
    told which containment runs get."""
    runner = Runner(args.jobs, args.time_limit, sandboxed=not args.no_sandbox)
    kit = Kit(ROOT, build / "kit")
    kit_log = Log()
    problem = kit.ensure(runner, kit_log, args.jobs, progress)
    if problem:
        kit_log.write(build / "kit.log")
        print(f"The check itself is broken: {problem} ({build / 'kit.log'}).", file=sys.stderr)
        return None
    sandbox.use_launcher(Path(kit["launcher"]), closed=(ROOT, build, *(closed or ())), alone=closed is not None)
    if not args.no_sandbox:
        problem = sandbox.unavailable(bound_from_kit(kit, build))
        say(autograder.containment_words(problem))
        if problem:
            print(f"check: {problem}", file=sys.stderr)
            return None
    texts = runner.run([kit["library_texts"]], time_limit=20)
    ctx = Context(ROOT, kit, runner, reference_run(ROOT), "exception: " + texts.text().rstrip("\n") + "\n",
                  args.std)
    broken = self_check(ctx, build)
    if broken:
        print(broken, end="", file=sys.stderr)
        return None
    return ctx


@dataclass(frozen=True)
class Platform:
    """Where a platform keeps what the check reads and writes for one
    submission, its root being the folder the hidden flag names."""
    flag: str  # the argument's name
    name: str
    settings: Callable[[Path], Path]  # root -> the folder of autograder.json
    submission: Callable[[Path], Path]  # root -> the student's files
    # root -> what the students' runs may not read where the launcher runs
    # alone (besides this project and the build folder)
    closed: Callable[[Path], Tuple[Path, ...]]


GRADESCOPE = Platform("autograder", "Gradescope", lambda root: ROOT, lambda root: root / "submission",
                      lambda root: (root / "results",))
PRAIRIELEARN = Platform("prairielearn", "PrairieLearn", lambda root: root / "tests", lambda root: root / "student",
                        lambda root: (root / "results", root / "tests"))
CLASSROOM = Platform("github_classroom_grade", "GitHub Classroom", lambda root: ROOT, lambda root: root,
                     lambda root: (root,))
PLATFORMS = (GRADESCOPE, PRAIRIELEARN, CLASSROOM)


def run_platform(platform: Platform, root: Path, args: argparse.Namespace) -> int:
    """What a platform runs for one submission: checks it and writes the
    platform's results, whatever the submission is. Its standard output
    starts with the containment that the students' runs get; where none
    can be had, no submission is run, and the results say that the grader
    could not check it."""
    started = time.monotonic()
    assessment: Optional[autograder.Assessment] = None
    settings = autograder.Settings(EQUAL, False, 30.0)
    try:
        settings = autograder.read_settings(platform.settings(root))
        build = prepare_build_folder(ROOT / "build/check")
        args.time_limit = settings.time_limit
        args.std = settings.standard
        ctx = open_check(build, args, closed=platform.closed(root), say=lambda words: print(words, flush=True))
        if ctx is not None:
            context = ctx

            def check(header: Path, submission: Path, others: Sequence[str]) -> Verdict:
                work = work_folder(runs_folder(build, "students", context.runner.sandboxed), "submission", header)
                verdict, text = check_one(context, header, others, work, settings.points)
                print(text, end="")
                return verdict

            submission = platform.submission(root)
            # The student's own files are never called the check's, even
            # where the check lies inside them (GitHub Classroom).
            hidden = [f for f in (ROOT, build, root) if f.resolve() != submission.resolve()]
            assessment = autograder.assess(submission, settings, check, hidden)
    except Exception:  # the check's own fault: said on standard output, and to the student in a word
        print("The check itself is broken: it stopped on an error of its own:\n" + traceback.format_exc(), end="")
    seconds = time.monotonic() - started
    if platform is CLASSROOM:
        path = ROOT / classroom.RESULTS
        path.parent.mkdir(parents=True, exist_ok=True)
        data = classroom.results(assessment, settings, "" if assessment else autograder.BROKEN.strip())
        path.write_text(json.dumps(data, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
        path.chmod(0o644)  # the grader's steps, not root, read it
        if assessment is not None:
            print("\n".join(classroom.printed(assessment, settings)))
        print(f"{path}: score {data.get('score', 0)} of {shown_points(settings.points.total)}")
        return PASS
    if platform is PRAIRIELEARN:
        data = prairielearn.results(assessment, settings) if assessment else \
            prairielearn.broken_results(autograder.BROKEN)
    else:
        data = autograder.results(assessment, settings, seconds) if assessment else \
            autograder.broken_results(seconds)
    path = autograder.write_results(root, data)
    print(f"{path}: score {data['score']}")
    return PASS


def classroom_result(name: str) -> int:
    """A behaviour's step of GitHub Classroom's command grader: passes (0)
    when the behaviour earned its points in the check's step."""
    if name not in B.NAMES:
        print(f"check: there is no behaviour {name!r}", file=sys.stderr)
        return BAD_USE
    data, problem = classroom.read_results(ROOT / classroom.RESULTS)
    if data is None:
        print(f"The check could not judge this repository: {problem}.")
        return FAIL
    outcome = classroom.outcome(data, name)
    print(outcome.text, end="")
    return PASS if outcome.passed else FAIL


def student_folder(ctx: Context, student: submissions.Student, build: Path) -> Path:
    """Where a student of a class is checked: its verdict and log."""
    return work_folder(runs_folder(build, "students", ctx.runner.sandboxed), student.key, student.path)


def check_student(ctx: Context, student: submissions.Student, build: Path, args: argparse.Namespace
                  ) -> workers.Result:
    """One student of a class, checked in its own folder: its row, its JUnit
    suite and its verdict (None: no header, or the check's own error)."""
    points: Points = args.grading
    header = student.found.header
    work = student_folder(ctx, student, build)
    name, folder = shown(student.name), shown(str(work.relative_to(build)))
    started = time.monotonic()
    try:
        if header is None:
            work.mkdir(parents=True, exist_ok=True)
            why = student.found.why or "there is no counted_pointer.hpp"
            (work / "verdict.txt").write_text(f"{student.path}: NO HEADER ({why})\n", encoding="utf-8",
                                              errors="backslashreplace")
            files = submissions.handed_in(student.folder) if not student.flat else [student.key]
            return workers.Result(student.key, row_of(name, None, folder, points),
                                  junit.Student(name, None, None, files=files), None)
        others = student.left_out()
        verdict, _ = check_one(ctx, header.resolve(), others, work, points)
        view = feedback.View(student.folder.resolve(), header.resolve(), (ROOT, build), args.feedback == "brief")
        return workers.Result(student.key, row_of(name, verdict, folder, points),
                              junit.Student(name, verdict, view, others, seconds=time.monotonic() - started), verdict)
    except Exception as e:  # one student's row, not the class's end
        return error_result(ctx, student, build, args, f"{type(e).__name__}: {e}")


def error_result(ctx: Context, student: submissions.Student, build: Path, args: argparse.Namespace,
                 error: str) -> workers.Result:
    """A student's result when the check stopped on an error of its own."""
    work = student_folder(ctx, student, build)
    row = row_of(shown(student.name), None, shown(str(work.relative_to(build))), args.grading, error)
    said = feedback.View(student.folder.resolve(), (student.found.header or student.path).resolve(),
                         (ROOT, build)).text(error)
    return workers.Result(student.key, row, junit.Student(shown(student.name), None, None, error=said), None)


def check_students(ctx: Context, chosen: Sequence[submissions.Student], build: Path, args: argparse.Namespace,
                   finished: Callable[[workers.Result], None]) -> None:
    """Checks `chosen` in this process, telling `finished` of each. A
    student's runs mostly wait (at a console, for a run slot): students are
    checked as many at once as waiting runs go on, the runner keeping the
    programs that work (compiles included) to -j at once."""
    def one(student: submissions.Student) -> None:
        finished(check_student(ctx, student, build, args))

    with ThreadPoolExecutor(max_workers=ctx.runner.waiting_jobs) as pool:
        for f in [pool.submit(one, s) for s in chosen]:
            f.result()


def part_command(build: Path, args: argparse.Namespace) -> List[str]:
    """The command line of a process that checks a part of the class: this
    check's settings, without the files that only the whole class writes
    (-j and the students come from workers.check_in_parts)."""
    command = [sys.executable, "-B", str(ROOT / "tools/pointer_check"), "--build-dir", str(build),
               "--class", str(args.class_dir), "--time-limit", repr(args.time_limit), "--std", str(args.std),
               "--feedback", args.feedback]
    if args.points:
        command += ["--points", str(args.points)]
    if args.no_sandbox:
        command.append("--no-sandbox")
    return command + ["--class-part"]


def check_part(ctx: Context, students: List[submissions.Student], build: Path, args: argparse.Namespace) -> int:
    """--class-part: checks the students whose keys come on standard input
    and writes each result on standard output, as workers.serve_part says."""
    return workers.serve_part(students, lambda chosen, finished: check_students(ctx, chosen, build, args, finished))


def check_class(ctx: Context, students: List[submissions.Student], chosen: List[submissions.Student], build: Path,
                args: argparse.Namespace) -> int:
    """Checks the `chosen` students of the class (all of them, or those
    that --only names), measures the similarity of every header, and writes
    the table, the CSV, the JUnit report and the page: whole, or with only
    the chosen students' rows updated."""
    rows: Dict[str, Dict[str, str]] = {}
    reports: Dict[str, junit.Student] = {}
    verdicts: Dict[str, Optional[Verdict]] = {}
    names = {s.key: shown(s.name) for s in chosen}
    done = [0]
    lock = threading.Lock()

    def finished(result: workers.Result) -> None:
        if runs.stopping():  # a check stopped half way is no result
            return
        with lock:
            rows[result.key], reports[result.key], verdicts[result.key] = result.row, result.report, result.verdict
            done[0] += 1
            print(f"{done[0]}/{len(chosen)} {names[result.key]} {result.row['verdict']}", file=sys.stderr,
                  flush=True)

    shares = workers.shares(len(chosen), args.jobs)
    if len(shares) == 1:
        check_students(ctx, chosen, build, args, finished)
    else:
        by_key = {s.key: s for s in chosen}
        broken = workers.check_in_parts(
            part_command(build, args), list(by_key), shares, finished,
            lambda key, why: error_result(ctx, by_key[key], build, args,
                                          f"the check's process for this student ended before its verdict: {why}"))
        if broken:
            print(f"The check itself is broken: {broken}; no table written.", file=sys.stderr)
            return CHECK_BROKEN
    # The table only once nothing that a student's code started is left.
    if not runs.none_left():
        print("The check itself is broken: processes of the students' runs are still alive; no table written.",
              file=sys.stderr)
        return CHECK_BROKEN
    headers = {shown(s.name): s.found.header for s in students if s.found.header is not None}
    near = similarity.measure(headers, ROOT / "src/counted_pointer.hpp", ctx.runner, build)
    if near.problem:
        print(f"check: similarity not measured: {near.problem}", file=sys.stderr)
    for s in chosen:
        rows[s.key]["similar to"] = near.said(shown(s.name)) if s.found.header is not None else ""
    ordered = [rows[s.key] for s in chosen]
    print(markdown_table(ordered), end="")
    print(f"Each student's verdict.txt and check.log are in {build}/, in the folder of the last column.",
          file=sys.stderr)
    write_class_files(args, students, chosen, rows, reports, verdicts, near)
    if any(r["verdict"] == CHECK_ERROR for r in ordered):
        print("The check itself is broken: it stopped on an error of its own for the students marked "
              f"{CHECK_ERROR}.", file=sys.stderr)
        return CHECK_BROKEN
    return PASS if all(r["verdict"] == "PASS" for r in ordered) else FAIL


def write_class_files(args: argparse.Namespace, students: List[submissions.Student],
                      chosen: List[submissions.Student], rows: Dict[str, Dict[str, str]],
                      reports: Dict[str, junit.Student], verdicts: Dict[str, Optional[Verdict]],
                      near: similarity.Similarity) -> None:
    """The CSV, the JUnit report and the page: with --only, the existing
    files with the chosen students' rows in place of theirs."""
    points: Points = args.grading
    regrade = bool(args.only)
    # Similarity is of the class as it now is: with --only, every row's is
    # measured anew (it is no grade, and takes no build).
    similar = {shown(s.name): near.said(shown(s.name)) if s.found.header is not None else "" for s in students}
    if args.csv:
        path = Path(args.csv)
        if regrade:
            new = csv_rows([rows[s.key] for s in chosen])
            written = {cells[0]: cells[-1] for cells in
                       csv_rows([{"student": name, "similar to": said} for name, said in similar.items()])}
            cells = merged_cells(read_csv(path), {cells[0]: cells for cells in new}, list(written))
            write_csv_cells(path, [row[:-1] + [written[row[0]]] if row and row[0] in written else row
                                   for row in cells])
        else:
            write_csv(path, [rows[s.key] for s in chosen])
    if args.junit:
        path = Path(args.junit)
        suites = [reports[s.key] for s in chosen]
        if regrade:
            junit.update_junit(path, suites, points)
        else:
            junit.write_junit(path, suites, points)
    if args.report:
        path = Path(args.report)
        entries = [class_report.entry(s.key, rows[s.key], verdicts[s.key], s.found.why) for s in chosen]
        if regrade:
            entries = class_report.merged(class_report.read_report(path)["students"], entries,
                                          [s.key for s in students])
            names = {s.key: shown(s.name) for s in students}
            for e in entries:
                if e["key"] in names:
                    e["similar to"] = similar[names[e["key"]]]
        title = f"Class report: {shown(Path(args.class_dir).resolve().name)}"
        class_report.write_report(path, class_report.page_data(title, entries, points, near))
        print(f"check: the class report is {path}", file=sys.stderr)
