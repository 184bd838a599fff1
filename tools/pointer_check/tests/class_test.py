"""Runs tools/check_pointer.sh --class on a small class made from the corpus
and holds its table, its CSV, its progress lines and its folders to what
corpus.json expects of each header; then runs it again, which must reuse
the builds and print the same table.

  class_test.py BUILD_DIR WORK_DIR
"""
import csv
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

sys.dont_write_bytecode = True  # nothing written into the source tree
from corpus_test import PROGRESS_LINE, student_made_from_project_header  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
COLUMNS = ["student", "verdict", "score", "out of", "does not hold", "not judged", "first difference",
           "verdict and log", "similar to"]
BEHAVIOURS = 8  # each worth one point without a points file

# student folder -> the corpus header it hands in (None: no header at all)
CLASS: Dict[str, Optional[str]] = {
    "alice": "no_noexcept",
    "bob smith": "one_allocation",
    "carol (2nd try) & co": "announces_silent_release",
    "dave": "missing_semicolon",
    "erin": None,
    "frank": "endl_in_release",
    "grace": "leaks_count",
    "heidi": "hangs_on_release",
    os.fsdecode(b"ivan \xff"): "count_first",  # a name that is not UTF-8
}


def shown(name: str) -> str:
    """A folder name as the check prints it: bytes that are not UTF-8 as \\xNN."""
    return os.fsencode(name).decode("utf-8", errors="backslashreplace")


# seconds: heidi's runs are stopped after it; a correct header's console runs, under a
# second each at rest, took more than 6 s on a machine at twice its cores' load
TIME_LIMIT = "15"
DIFFERENCES = {
    "carol (2nd try) & co": 'line 13: expected nothing there, got "Destructing counted pointer" after "Destor 0"',
    # heidi's run hangs before its first pause, with all its output still in
    # its buffer: nothing it wrote differs, and nothing of it is known
}


def make_class(folder: Path, expected_cases: Dict[str, Any]) -> None:
    for student, case in CLASS.items():
        if case is None:
            (folder / student).mkdir()
            (folder / student / "notes.txt").write_text("handed in nothing yet\n")
        elif "made_from_project_header" in expected_cases[case]:
            student_made_from_project_header(HERE / "corpus" / case, folder / student,
                                             expected_cases[case]["made_from_project_header"])
        else:
            (folder / student).mkdir()
            shutil.copy(HERE / "corpus" / case / "counted_pointer.hpp", folder / student / "counted_pointer.hpp")


def parse_table(out: str) -> Tuple[List[str], List[List[str]]]:
    lines = [s for s in out.splitlines() if s.startswith("|")]
    cells = [[re.sub(r"\\([\\|])", r"\1", c.strip()) for c in re.split(r"(?<!\\)\|", s)[1:-1]] for s in lines]
    return cells[0], cells[2:]


def judge_table(header: List[str], rows: List[List[str]], expected_cases: Dict[str, Any], build: Path) -> List[str]:
    problems: List[str] = []
    if header != COLUMNS:
        problems.append(f"columns {header}, expected {COLUMNS}")
        return problems
    names = [r[0] for r in rows]
    if names != [shown(n) for n in sorted(CLASS)]:
        problems.append(f"rows {names}, expected {sorted(CLASS)} in folder-name order")
    by_shown = {shown(n): case for n, case in CLASS.items()}
    for row in rows:
        student, verdict, score, out_of, failing, _, difference, folder, _ = row
        case = by_shown.get(student)
        want = expected_cases[case] if case else {"verdict": "NO HEADER", "does_not_hold": []}
        if verdict != want["verdict"]:
            problems.append(f"{student}: verdict {verdict}, expected {want['verdict']}")
        # a behaviour not judged earns nothing, as one that does not hold
        holding = BEHAVIOURS - len(want["does_not_hold"]) - len(want.get("not_judged", [])) \
            if want["verdict"] in ("PASS", "FAIL") else 0
        if (score, out_of) != (str(holding), str(BEHAVIOURS)):
            problems.append(f"{student}: score {score} out of {out_of}, expected {holding} out of {BEHAVIOURS}")
        if failing != ", ".join(want["does_not_hold"]):
            problems.append(f"{student}: does not hold {failing!r}, expected {want['does_not_hold']}")
        if difference != DIFFERENCES.get(student, ""):
            problems.append(f"{student}: first difference {difference!r}")
        if not (build / folder / "verdict.txt").is_file():
            problems.append(f"{student}: no verdict kept in {folder}")
        if case and not (build / folder / "check.log").is_file():
            problems.append(f"{student}: no log kept in {folder}")
    folders = [r[7] for r in rows if r[7]]
    if len(set(folders)) != len(folders):
        problems.append("two students share a build folder")
    return problems


def judge_progress(err: str) -> List[str]:
    """Each student's row, as it finishes: "k/8 NAME VERDICT", k counting up."""
    total = len(CLASS)
    lines = [s for s in PROGRESS_LINE.sub("", err).splitlines() if not s.startswith("Each student's verdict.txt")]
    found = [re.fullmatch(rf"(\d+)/{total} (.+) (PASS|FAIL|DOES NOT BUILD|NO HEADER)", s) for s in lines]
    matched = [m for m in found if m]
    if len(matched) != len(found) or [int(m.group(1)) for m in matched] != list(range(1, total + 1)):
        return [f"progress lines {lines!r}"]
    if sorted(m.group(2) for m in matched) != sorted(shown(n) for n in CLASS):
        return [f"progress lines name {[m.group(2) for m in matched]}"]
    return []


def main(argv: List[str]) -> int:
    build, work = Path(argv[0]), Path(argv[1])
    expected_cases = json.loads((HERE / "corpus.json").read_text())["cases"]
    work.mkdir(parents=True, exist_ok=True)
    problems: List[str] = []
    with tempfile.TemporaryDirectory(dir=work) as scratch:
        folder = Path(scratch) / "class of 2026"
        folder.mkdir()
        make_class(folder, expected_cases)
        tables = []
        for attempt in (1, 2):
            csv_path = Path(scratch) / "table.csv"  # the second run writes over the first one's
            done = subprocess.run([str(ROOT / "tools/check_pointer.sh"), "--build-dir", str(build),
                                   "--time-limit", TIME_LIMIT, "--csv", str(csv_path), "--class", str(folder)],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True)
            print(done.stdout + done.stderr)
            if done.returncode != 1:
                problems.append(f"run {attempt}: exit status {done.returncode}, not 1")
            header, rows = parse_table(done.stdout)
            problems += [f"run {attempt}: {p}" for p in judge_table(header, rows, expected_cases, build)]
            problems += [f"run {attempt}: {p}" for p in judge_progress(done.stderr)]
            with open(csv_path, newline="", encoding="utf-8") as f:
                if list(csv.reader(f)) != [header] + rows:
                    problems.append(f"run {attempt}: the CSV does not hold the table's rows")
            tables.append(done.stdout)
        if tables[0] != tables[1]:
            problems.append("the second run printed another table")
        reused = [r[0] for r in parse_table(tables[1])[1]
                  if r[1] != "NO HEADER" and "reused" not in (build / r[7] / "check.log").read_text()]
        if reused:
            problems.append(f"the second run built these again: {reused}")
    for p in problems:
        print("PROBLEM:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
