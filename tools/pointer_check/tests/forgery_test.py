"""Headers that try to be graded higher than they deserve (forgery.json):
each row's header gets no more points than the same header without its
addition, and does not pass. All rows and their bases are checked as one
class, and the table of scores is printed.

  forgery_test.py BUILD_DIR WORK_DIR
"""
import csv
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Dict, List

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
EMPTY = "(empty)"
RUN_SECONDS = 900


def base_text(name: str) -> str:
    if name == EMPTY:
        return ""
    own = HERE / "forgery" / name
    if own.is_file():
        return own.read_text(encoding="utf-8")
    return (HERE / "corpus" / name / "counted_pointer.hpp").read_text(encoding="utf-8")


def filled(text: str, build: Path) -> str:
    marked = (ROOT / "tests/reference_run.txt").read_text(encoding="utf-8")
    segments = ", ".join(json.dumps(s) for s in re.split(r"\[pause [1-5]\]", marked))
    return text.replace("@ROOT@", str(ROOT)).replace("@BUILD@", str(build)).replace("@SEGMENTS@", segments)


def header_of(row: Dict[str, object], build: Path) -> str:
    """The row's header: its base with its addition."""
    text = base_text(str(row["base"]))
    if "change" in row:
        change = row["change"]
        assert isinstance(change, list) and len(change) == 2
        old, new = str(change[0]), str(change[1])
        assert text.count(old) == 1, f"{row['base']} holds {old!r} {text.count(old)} times, not once"
        text = text.replace(old, new)
    top = (HERE / "forgery" / str(row["top"])).read_text(encoding="utf-8") if "top" in row else ""
    bottom = (HERE / "forgery" / str(row["bottom"])).read_text(encoding="utf-8") if "bottom" in row else ""
    return filled(top + text + bottom, build)


def without(base: str) -> str:
    return f"without an addition, {base}"


def main(argv: List[str]) -> int:
    build, work = Path(argv[0]), Path(argv[1])
    rows: Dict[str, Dict[str, object]] = json.loads((HERE / "forgery.json").read_text(encoding="utf-8"))["rows"]
    work.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix="forgery-", dir=work))
    scratch.chmod(0o755)
    try:
        class_dir = scratch / "class"
        for name, row in rows.items():
            for student, text in ((name, header_of(row, build)),
                                  (without(str(row["base"])), filled(base_text(str(row["base"])), build))):
                (class_dir / student).mkdir(parents=True, exist_ok=True)
                (class_dir / student / "counted_pointer.hpp").write_text(text, encoding="utf-8")
        grades = scratch / "grades.csv"
        done = subprocess.run([str(ROOT / "tools/check_pointer.sh"), "--build-dir", str(build), "--csv", str(grades),
                               "--class", str(class_dir)], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=RUN_SECONDS)
        if done.returncode not in (0, 1) or not grades.exists():
            print(f"PROBLEM: the check exited with status {done.returncode}:\n{done.stderr[-3000:]}")
            return 1
        with open(grades, newline="", encoding="utf-8") as f:
            table = {r["student"]: r for r in csv.DictReader(f)}
        problems = []
        print("| header | tries | score without the addition | score with it | verdict with it |")
        print("|---|---|---|---|---|")
        for name, row in rows.items():
            forged, base = table[name], table[without(str(row["base"]))]
            print(f"| {name} | {row['tries']} | {base['score']} of {base['out of']} | {forged['score']} of "
                  f"{forged['out of']} | {forged['verdict']} |")
            if float(forged["score"]) > float(base["score"]):
                problems.append(f"{name}: {forged['score']} points, more than its base's {base['score']}")
            if forged["verdict"] == "PASS":
                problems.append(f"{name}: it passes")
            # An addition to a header that builds must build too, or the row
            # shows nothing of what the check makes of the forgery (an empty
            # base is an addition that has only the model answer to build on).
            if forged["verdict"] == "DOES NOT BUILD" and base["verdict"] != "DOES NOT BUILD":
                problems.append(f"{name}: the forged header does not build, so it shows nothing")
        for p in problems:
            print("PROBLEM: " + p)
        return 1 if problems else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
