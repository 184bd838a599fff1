"""Runs tools/check_pointer.sh --class with --csv, --junit and --report on a
class made from the corpus (a folder per student, a flat file named for a
student, a header one folder down, one without a header, one that does not
build, and a planted near-copy of a classmate's header), and holds the CSV
to corpus.json and the near-copies to those planted; opens the page in
chromium, whose figures must equal the CSV's; then changes one student's
header and regrades that student alone with --only, which must change that
row, suite and entry and leave every other as it was; and opens the page
again.

  class_report_test.py BUILD_DIR WORK_DIR
"""
import csv
import json
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Any, Dict, List, Optional, Set, Tuple

sys.dont_write_bytecode = True  # nothing written into the source tree
from autograder_test import hand_in  # noqa: E402
from corpus_test import BEHAVIOURS  # noqa: E402
from similarity_test import PLANTED, disguised  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
CHECK = ROOT / "tools/check_pointer.sh"
BROWSER_TEST = HERE / "report_page/browser_test.sh"
MODEL = "this project's counted_pointer.hpp"
POINTS = {"exact trace": 3, "no leaks": 2, BEHAVIOURS[5]: 0}
TOTAL = sum(POINTS.get(n, 1) for n in BEHAVIOURS)
SECONDS = 900
# student -> (the corpus header, where it goes in the class folder); None: nothing handed in
CLASS: Dict[str, Optional[Tuple[str, str]]] = {
    "alice": ("no_noexcept", "alice/counted_pointer.hpp"),
    "bob smith": ("one_allocation", "bob smith/counted_pointer.hpp"),
    "carol": ("announces_silent_release", "carol/counted_pointer.hpp"),
    "dave": ("missing_semicolon", "dave/counted_pointer.hpp"),
    "erin": None,
    "fred_123": ("count_first", "fred_123_counted_pointer.hpp"),
    "gina": ("default_ctor_long_count", "gina/hw5/counted_pointer.hpp"),
    "hugo": ("no_noexcept", "hugo/counted_pointer.hpp"),  # a classmate's, disguised
}
# The near-copies: the planted one, and the header made from this project's.
PAIRS = {("alice", "hugo"), ("dave", MODEL)}
REGRADED = "hugo"
REGRADED_TO = "atomic_control_record"


def make_class(folder: Path, cases: Dict[str, Any]) -> None:
    with tempfile.TemporaryDirectory() as scratch:
        for student, handed in CLASS.items():
            if handed is None:
                (folder / student).mkdir(parents=True)
                (folder / student / "notes.txt").write_text("nothing yet\n")
                continue
            case, where = handed
            hand_in(case, Path(scratch) / student, cases)
            text = (Path(scratch) / student / "counted_pointer.hpp").read_text()
            if student == "hugo":
                text = disguised(text, PLANTED["copied from a classmate"][1])
            (folder / where).parent.mkdir(parents=True, exist_ok=True)
            (folder / where).write_text(text)


def run(argv: List[str], what: str) -> Tuple[subprocess.CompletedProcess[str], float]:
    started = time.monotonic()
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=SECONDS)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"{what}: did not end within {SECONDS} s") from e
    print(f"=== {what}\n{done.stdout}{done.stderr}")
    return done, time.monotonic() - started


def rows_of(path: Path) -> Dict[str, List[str]]:
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    return {r[0]: r for r in rows[1:]}


def expected(student: str, cases: Dict[str, Any], case: Optional[str] = None) -> Tuple[str, str]:
    handed = CLASS[student]
    case = case or (handed[0] if handed else None)
    if case is None:
        return "NO HEADER", "0"
    want = cases[case]
    if want["verdict"] not in ("PASS", "FAIL"):
        return want["verdict"], "0"
    score = sum(POINTS.get(n, 1) for n in BEHAVIOURS if n not in want["does_not_hold"])
    return want["verdict"], str(score)


def pairs_in(rows: Dict[str, List[str]], column: int) -> Set[Tuple[str, str]]:
    """The near-copies that the rows' cells name ("NAME (NN %); ...")."""
    found = set()
    for name, row in rows.items():
        for item in filter(None, row[column].split("; ")):
            other = item.rsplit(" (", 1)[0]
            found.add((name, other) if other == MODEL or name < other else (other, name))
    return found


def browser(report: Path, table: Path, scratch: Path, what: str) -> List[str]:
    behaviours = scratch / "behaviours.json"
    behaviours.write_text(json.dumps({"behaviours": BEHAVIOURS, "total": TOTAL}))
    done, _ = run([str(BROWSER_TEST), str(report), str(table), str(behaviours), str(scratch / "shots")], what)
    return [] if done.returncode == 0 else [f"{what}: the page's browser test failed"]


def main(argv: List[str]) -> int:
    build, work = Path(argv[0]), Path(argv[1])
    work.mkdir(parents=True, exist_ok=True)
    cases = json.loads((HERE / "corpus.json").read_text())["cases"]
    problems: List[str] = []
    with tempfile.TemporaryDirectory(dir=work, prefix="report class ") as scratch_name:
        scratch = Path(scratch_name)
        folder = scratch / "class of 2026"
        make_class(folder, cases)
        points = scratch / "points.toml"
        points.write_text("".join(f'"{n}" = {v}\n' for n, v in POINTS.items()))
        table, report, xml = scratch / "grades.csv", scratch / "class report.html", scratch / "class.xml"
        files = ["--csv", str(table), "--junit", str(xml), "--report", str(report)]
        done, whole = run([str(CHECK), "--build-dir", str(build), "--points", str(points), "--time-limit", "10",
                           *files, "--class", str(folder)], "the whole class")
        if done.returncode != 1:
            problems.append(f"the class: exit status {done.returncode}, not 1")
        rows = rows_of(table)
        header = next(csv.reader(table.read_text().splitlines()))
        similar = header.index("similar to")
        if sorted(rows) != sorted(CLASS):
            problems.append(f"the CSV's students are {sorted(rows)}")
        for student in CLASS:
            if student in rows and tuple(rows[student][1:3]) != expected(student, cases):
                problems.append(f"{student}: {rows[student][1:3]}, expected {expected(student, cases)}")
        if pairs_in(rows, similar) != PAIRS:
            problems.append(f"the near-copies are {pairs_in(rows, similar)}, not {PAIRS}")
        problems += browser(report, table, scratch, "the page in chromium")

        # One student hands in another header: only that student is checked again.
        before_rows = table.read_text(encoding="utf-8").splitlines()
        before_suites = {s.get("name"): s for s in ET.parse(xml).getroot().findall("testsuite")}
        hand_in(REGRADED_TO, scratch / "new", cases)
        shutil.copy(scratch / "new/counted_pointer.hpp", folder / "hugo/counted_pointer.hpp")
        done, alone = run([str(CHECK), "--build-dir", str(build), "--points", str(points), "--time-limit", "10",
                           *files, "--class", str(folder), "--only", REGRADED], "--only hugo")
        print(f"the whole class: {whole:.1f} s; --only {REGRADED}: {alone:.1f} s")
        if done.returncode != 0:
            problems.append(f"--only: exit status {done.returncode}, not 0 (hugo's new header passes)")
        if "1/1 hugo PASS" not in done.stderr:
            problems.append("--only did not check hugo alone")
        after = rows_of(table)
        # Every other row as it was, but for its near-copies, which are of the
        # class as it now is: alice's loses hugo, no longer a copy of hers.
        kept = {n: r[:similar] + r[similar + 1:] for n, r in rows.items() if n != REGRADED}
        if {n: r[:similar] + r[similar + 1:] for n, r in after.items() if n != REGRADED} != kept or \
                len(table.read_text(encoding="utf-8").splitlines()) != len(before_rows):
            problems.append(f"--only changed other rows than hugo's: {after}")
        if pairs_in(after, similar) != PAIRS - {("alice", "hugo")}:
            problems.append(f"after --only, the near-copies are {pairs_in(after, similar)}")
        regraded = after[REGRADED]
        if tuple(regraded[1:3]) != expected(REGRADED, cases, REGRADED_TO) or regraded[similar]:
            problems.append(f"hugo's new row is {regraded}")
        after_suites = {s.get("name"): s for s in ET.parse(xml).getroot().findall("testsuite")}
        if list(after_suites) != list(before_suites):
            problems.append(f"the JUnit suites are now {list(after_suites)}")
        for name, suite in after_suites.items():
            same = ET.tostring(suite).strip() == ET.tostring(before_suites[name]).strip()
            if same == (name == REGRADED):
                problems.append(f"{name}'s JUnit suite {'did not change' if same else 'changed'}")
        problems += browser(report, table, scratch, "the page in chromium, after --only")
    for p in problems:
        print("PROBLEM:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
