"""The command line: one header, or a whole class of them."""
import argparse
import io
import hashlib
import os
import signal
import sys
import threading
import time
import traceback
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Callable, Dict, List, NoReturn, Optional, Sequence, Tuple, cast

from . import autograder, feedback, junit
from .building import STANDARDS, Kit, Log, digest, locked
from .checking import Context, check_header, left_out, reference_run, work_folder
from .grading import EQUAL, Points, PointsError, load_points
from .grading import shown as shown_points
from .judging import Verdict
from .reporting import CHECK_ERROR, COLUMNS, markdown_table, row_of, verdict_text, write_csv
from . import runs, sandbox
from .runs import Runner

ROOT = Path(__file__).resolve().parents[2]
MARKER = ".pointer-check"
PASS, FAIL, BAD_USE, CHECK_BROKEN = 0, 1, 2, 3

USAGE = """\
tools/check_pointer.sh [options] STUDENT            check one counted_pointer.hpp
       tools/check_pointer.sh [options] --class CLASS_DIR  check every folder under CLASS_DIR
       tools/check_pointer.sh [--points FILE] [--feedback brief] --autograder-zip FILE
                                                   make Gradescope's autograder.zip

STUDENT is a folder holding counted_pointer.hpp, or the header's own path.
Only that header is used, with this project's tracer_element.hpp; the
verdict names the other files it left out."""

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
                   help="students checked, and programs run, at once (default: the number of cores this "
                        "check may run on)")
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
                   help="brief: print a student's verdict, and write JUnit's failures, without the tests' names "
                        "and commands")
    p.add_argument("--std", type=int, choices=STANDARDS, default=17, metavar="{17,20,23}",
                   help="the C++ standard the students' headers are compiled as (default: 17)")
    p.add_argument("--autograder-zip", metavar="FILE",
                   help="write Gradescope's autograder.zip, with the points and feedback given, and stop")
    p.add_argument("--autograder", metavar="ROOT", help=argparse.SUPPRESS)  # what run_autograder runs
    return p


def parse(argv: List[str]) -> argparse.Namespace:
    args = parser().parse_args(argv)
    args.grading = EQUAL
    if args.points:
        try:
            args.grading = load_points(Path(args.points))
        except PointsError as e:
            raise Usage(str(e)) from e
    if args.autograder_zip or args.autograder:
        what = "--autograder-zip" if args.autograder_zip else "--autograder"
        if args.student or args.class_dir or args.csv or args.junit or (args.autograder_zip and args.autograder):
            raise Usage(f"{what} takes no student, --class, --csv or --junit")
        if args.autograder_zip:
            try:
                autograder.refuse_zip(Path(args.autograder_zip))
            except autograder.ZipRefused as e:
                raise Usage(str(e)) from e
        return args
    if (args.student is None) == (args.class_dir is None):
        raise Usage("name one student folder or header, or --class CLASS_DIR")
    if args.csv and not args.class_dir:
        raise Usage("--csv goes with --class")
    if args.csv:
        refuse_csv(Path(args.csv))
    if args.junit:
        refuse_junit(Path(args.junit))
    if args.jobs < 1:
        raise Usage("-j needs a number of at least 1")
    if args.time_limit <= 0:
        raise Usage("--time-limit needs a positive number of seconds")
    return args


# The header row of the tables that the check wrote before they had scores.
COLUMNS_BEFORE_SCORES = ("student", "verdict", "does not hold", "first difference", "verdict and log")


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
        if first not in (",".join(COLUMNS), ",".join(COLUMNS_BEFORE_SCORES)):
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
    """(the header, its folder) for a student argument."""
    given = Path(arg)
    if given.is_dir():
        header = given / "counted_pointer.hpp"
        if not header.is_file():
            raise Usage(f"there is no counted_pointer.hpp in {arg}")
        return header.resolve(), given.resolve()
    if given.is_file():
        return given.resolve(), given.resolve().parent
    raise Usage(f"{arg} is neither a folder nor a file")


UNCONTAINED = ("Run with --no-sandbox: the header's code ran as the check's own user, with its files, "
               "network and processes, not contained.\n")


def check_one(ctx: Context, header: Path, folder: Path, work: Path, points: Points = EQUAL
              ) -> Tuple[Verdict, str, List[str]]:
    """Checks one header in its own folder `work`; two checks of one header
    that share a build folder take turns at it. The verdict and the log are
    written in `work` itself, where the sandboxes cannot reach (they write
    only into its build/ and run/), once every run of the header is over.
    The verdict, its text and the files of the folder left out."""
    work.mkdir(parents=True, exist_ok=True)
    with locked(work / "check.lock"):
        log = Log()
        verdict = check_header(ctx, header, work, log)
        runs.reap_orphans()
        log_path = work / "check.log"
        log.write(log_path)
        others = left_out(folder, header)
        text = verdict_text(header, verdict, others, log_path)
        text += f"Score: {shown_points(points.score(verdict))} of {shown_points(points.total)} points.\n"
        if not ctx.runner.sandboxed:
            text += UNCONTAINED
        (work / "verdict.txt").write_text(text, encoding="utf-8", errors="backslashreplace")
    return verdict, text, others


def progress(what: str) -> None:
    """One line on standard error about what the check is doing at length."""
    print(f"check: {what}", file=sys.stderr, flush=True)


def self_check(ctx: Context, build: Path) -> Optional[str]:
    """Checks the project's own header with this very kit; None when it
    passes, else what to say. Its run shows how many allocations a correct
    pointer's run makes, which bounds every student's sweep. The result is
    kept until anything changes."""
    header = ROOT / "src/counted_pointer.hpp"
    work = build / "self"
    work.mkdir(exist_ok=True)
    stamp = hashlib.sha256((ctx.kit.header_build_stamp() + digest(ROOT, ("src", "tools/pointer_check")) +
                            f" {ctx.standard} {ctx.runner.sandboxed}").encode()).hexdigest()
    with locked(build / "self.lock"):
        stamp_file = work / "passed.stamp"
        kept = work / "allocations"
        if stamp_file.exists() and stamp_file.read_text() == stamp and kept.exists():
            ctx.sweep_cap, ctx.sweep_floor = sweep_bounds(int(kept.read_text()))
            return None
        progress("checking this project's own counted_pointer.hpp with the kit first (kept until the project "
                 "changes)")
        verdict, _, _ = check_one(ctx, header, header.parent, work)
        if verdict.verdict == "PASS" and verdict.allocations:
            kept.write_text(str(verdict.allocations))
            stamp_file.write_text(stamp)
            ctx.sweep_cap, ctx.sweep_floor = sweep_bounds(verdict.allocations)
            progress("this project's own header passes")
            return None
    return broken_check(verdict, str(work / "verdict.txt"))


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


def stopped(signum: int, _frame: object) -> None:
    """SIGINT, SIGTERM, SIGHUP: every live run is stopped, one line said,
    and the check exits with 128 + the signal's number, writing nothing."""
    runs.stop_all()
    sys.stderr.write(f"check: stopped by {STOPPED_BY.get(signum, signum)}: every run it started is stopped; "
                     "verdicts and tables of unfinished checks were not written\n")
    sys.stderr.flush()
    os._exit(128 + signum)


def main(argv: List[str]) -> int:
    # A path that is not UTF-8 is printed with \xNN, never stops the check.
    for stream in (sys.stdout, sys.stderr):
        cast(io.TextIOWrapper, stream).reconfigure(errors="backslashreplace")
    for signum in STOPPED_BY:
        signal.signal(signum, stopped)
    runs.adopt_orphans()
    try:
        return run(argv)
    except Exception:  # the check's own fault, said as such
        print("The check itself is broken: it stopped on an error of its own:\n" + traceback.format_exc(),
              end="", file=sys.stderr)
        return CHECK_BROKEN


def run(argv: List[str]) -> int:
    if any(a in ("-h", "--help") for a in argv):
        try:
            parse(["--help"])
        except SystemExit:
            return PASS
    try:
        args = parse(argv)
        if args.autograder_zip:
            count = autograder.build_zip(Path(args.autograder_zip), ROOT, autograder.Settings(
                args.grading, args.feedback == "brief", args.time_limit))
            print(f"Wrote {args.autograder_zip} ({count} files): upload it as the autograder of a Gradescope "
                  "programming assignment (Ubuntu 24.04 base image).")
            return PASS
        if args.autograder:
            return run_autograder(Path(args.autograder), args)
        build = prepare_build_folder(Path(args.build_dir) if args.build_dir else ROOT / "build/check")
        if args.class_dir:
            class_dir = Path(args.class_dir)
            if not class_dir.is_dir():
                raise Usage(f"{args.class_dir} is not a folder")
            students = sorted((e for e in class_dir.iterdir() if e.is_dir() and not e.name.startswith(".")),
                              key=lambda e: e.name)
            if not students:
                raise Usage(f"there is no student folder in {args.class_dir}")
        else:
            header, folder = find_header(args.student)
    except Usage as e:
        print(f"check: {e}\nusage: {USAGE}\n(--help for the options)", file=sys.stderr)
        return BAD_USE

    ctx = open_check(build, args)
    if ctx is None:
        return CHECK_BROKEN

    if not args.class_dir:
        work = work_folder(build / "students", folder.name if header.name == "counted_pointer.hpp" else header.stem,
                           header)
        verdict, text, others = check_one(ctx, header, folder, work, args.grading)
        view = feedback.View(folder, header, (ROOT, build), args.feedback == "brief")
        if args.feedback == "brief":
            text = feedback.verdict_text(verdict, view, args.grading, others)
        print(text, end="")
        if args.junit:
            junit.write_junit(Path(args.junit), [junit.Student(shown(folder.name), verdict, view, others)],
                              args.grading)
        return PASS if verdict.verdict == "PASS" else FAIL
    return check_class(ctx, students, build, args)


def bound_from_kit(kit: Kit, build: Path) -> List[Path]:
    """What a header's sandboxes bind from the kit: the staged sources and
    the fault injection's object; the build folder's students' folders."""
    return [Path(kit["stage"]), Path(kit["objects"]), Path(kit["entry"]), build]


def open_check(build: Path, args: argparse.Namespace, closed: Sequence[Path] = (),
               say: Callable[[str], None] = lambda _: None) -> Optional[Context]:
    """The kit, built if need be, the students' code's containment made
    ready, and the check's self-check passed; None when the check itself is
    broken, or no containment can be had, once it has said why. Where the
    launcher runs alone, `closed` (with this project and the build folder)
    is closed to the students' runs; `say` is told which containment runs
    get."""
    runner = Runner(args.jobs, args.time_limit, sandboxed=not args.no_sandbox)
    kit = Kit(ROOT, build / "kit")
    kit_log = Log()
    problem = kit.ensure(runner, kit_log, args.jobs, progress)
    if problem:
        kit_log.write(build / "kit.log")
        print(f"The check itself is broken: {problem} ({build / 'kit.log'}).", file=sys.stderr)
        return None
    sandbox.use_launcher(Path(kit["launcher"]), closed=(ROOT, build, *closed))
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


def run_autograder(root: Path, args: argparse.Namespace) -> int:
    """Gradescope's run_autograder: checks ROOT/submission and writes
    ROOT/results/results.json, whatever the submission is. Where the
    sandbox cannot be made (a container that refuses its namespaces), the
    check runs as with --no-sandbox, and the container, thrown away after
    the submission, is the only containment; standard output says which."""
    started = time.monotonic()
    try:
        settings = autograder.read_settings(ROOT)
        build = prepare_build_folder(ROOT / "build/check")
        args.time_limit = settings.time_limit
        ctx = open_check(build, args, closed=(root / "results",), say=lambda words: print(words, flush=True))
        if ctx is None:
            data = autograder.broken_results(time.monotonic() - started)
        else:
            context = ctx

            def check(header: Path, folder: Path) -> Tuple[Verdict, List[str]]:
                work = work_folder(build / "students", "submission", header)
                verdict, text, others = check_one(context, header, folder, work, settings.points)
                print(text, end="")
                return verdict, others

            data = autograder.grade(root, settings, check, (ROOT, build, root), started, time.monotonic)
    except Exception:  # the check's own fault: said on standard output, and to the student in a word
        print("The check itself is broken: it stopped on an error of its own:\n" + traceback.format_exc(), end="")
        data = autograder.broken_results(time.monotonic() - started)
    path = autograder.write_results(root, data)
    print(f"{path}: score {data['score']}")
    return PASS


def check_class(ctx: Context, students: List[Path], build: Path, args: argparse.Namespace) -> int:
    rows: Dict[str, Dict[str, str]] = {}
    reports: Dict[str, junit.Student] = {}
    points: Points = args.grading
    done = [0]
    lock = threading.Lock()

    def one(student: Path) -> None:
        header = student / "counted_pointer.hpp"
        work = work_folder(build / "students", student.name, student)
        name, folder = shown(student.name), shown(str(work.relative_to(build)))
        try:
            if not header.is_file():
                work.mkdir(parents=True, exist_ok=True)
                (work / "verdict.txt").write_text(f"{student}: NO HEADER (there is no counted_pointer.hpp)\n",
                                                  encoding="utf-8", errors="backslashreplace")
                row = row_of(name, None, folder, points)
                report = junit.Student(name, None, None, files=autograder.handed_in(student))
            else:
                verdict, _, others = check_one(ctx, header.resolve(), student.resolve(), work, points)
                row = row_of(name, verdict, folder, points)
                view = feedback.View(student.resolve(), header.resolve(), (ROOT, build), args.feedback == "brief")
                report = junit.Student(name, verdict, view, others)
        except Exception as e:  # one student's row, not the class's end
            row = row_of(name, None, folder, points, f"{type(e).__name__}: {e}")
            said = feedback.View(student.resolve(), header.resolve(), (ROOT, build)).text(f"{type(e).__name__}: {e}")
            report = junit.Student(name, None, None, error=said)
        with lock:
            rows[student.name] = row
            reports[student.name] = report
            done[0] += 1
            print(f"{done[0]}/{len(students)} {name} {row['verdict']}", file=sys.stderr, flush=True)

    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for f in [pool.submit(one, s) for s in students]:
            f.result()
    ordered = [rows[s.name] for s in students]
    # The table only once nothing that a student's code started is left.
    if not runs.none_left():
        print("The check itself is broken: processes of the students' runs are still alive; no table written.",
              file=sys.stderr)
        return CHECK_BROKEN
    print(markdown_table(ordered), end="")
    print(f"Each student's verdict.txt and check.log are in {build}/, in the folder of the last column.",
          file=sys.stderr)
    if args.csv:
        write_csv(Path(args.csv), ordered)
    if args.junit:
        junit.write_junit(Path(args.junit), [reports[s.name] for s in students], points)
    if any(r["verdict"] == CHECK_ERROR for r in ordered):
        print("The check itself is broken: it stopped on an error of its own for the students marked "
              f"{CHECK_ERROR}.", file=sys.stderr)
        return CHECK_BROKEN
    return PASS if all(r["verdict"] == "PASS" for r in ordered) else FAIL
