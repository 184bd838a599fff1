"""Reporting: a verdict as text, and the class's table as Markdown and CSV."""
import csv
import shlex
import textwrap
from pathlib import Path
from typing import Dict, List, Optional, Sequence

from . import behaviours as B
from .grading import Points, shown
from .judging import Failure, Verdict

SHOWN_FAILURES = 4
WIDTH = 100
ROOT = Path(__file__).resolve().parents[2]


def _wrapped(text: str, indent: str) -> List[str]:
    return textwrap.wrap(text, WIDTH, initial_indent=indent, subsequent_indent=indent)


def command_line(failure: Failure) -> str:
    env = " ".join(f"{k}={shlex.quote(v)}" for k, v in failure.env.items())
    argv = " ".join(shlex.quote(a) for a in failure.command or [])
    return (env + " " if env else "") + argv + " </dev/null"


def verdict_text(header: Path, verdict: Verdict, left_out: Sequence[str], log: Path) -> str:
    lines = [f"Checking {header}"]
    if left_out:
        shown = ", ".join(left_out[:10]) + (f" and {len(left_out) - 10} more" if len(left_out) > 10 else "")
        lines += _wrapped(f"Left out: {shown}. Only {header.name} is used, with this project's "
                          "tracer_element.hpp.", "")
    lines.append("")
    if verdict.verdict == "DOES NOT BUILD":
        lines.append("The header does not compile with the demonstration and the pointer's tests. "
                     "The compiler's first lines:")
        lines += ["  " + line for line in verdict.errors.splitlines()]
        for note in verdict.notes:
            lines += [""] + _wrapped(note, "")
        lines += ["", f"Verdict: DOES NOT BUILD. Whole output: {log}"]
        return "\n".join(lines) + "\n"

    for said in verdict.demo_stopped:
        lines += _wrapped(said, "") + [""]
    lines.append(f"  notes       {B.INTERFACE}")
    lines += _wrapped(B.INTERFACE_SENTENCE, " " * 14)
    for note in verdict.notes or ["(none: as this project's pointer)"]:
        lines += textwrap.wrap(note, WIDTH, initial_indent=" " * 16 + "- ", subsequent_indent=" " * 18)
    for outcome in verdict.outcomes:
        mark = "holds" if outcome.holds else "DOES NOT"
        lines.append(f"  {mark:<10}  {outcome.behaviour.name}")
        lines += _wrapped(outcome.behaviour.sentence, " " * 14)
        if outcome.behaviour.on_crash and any("crashed: " in f.reason for f in outcome.failures):
            lines += _wrapped(outcome.behaviour.on_crash, " " * 14)
        for failure in outcome.failures[:SHOWN_FAILURES]:
            lines.append(" " * 16 + f"failing: {failure.name}")
            if failure.reason:
                lines += _wrapped(failure.reason, " " * 18)
        if len(outcome.failures) > SHOWN_FAILURES:
            lines.append(" " * 16 + f"... and {len(outcome.failures) - SHOWN_FAILURES} more failing")
    lines.append("")
    if verdict.difference:
        d = verdict.difference
        lines += [f"The trace leaves the reference run (the demonstration {verdict.demo_ended}):",
                  f"  at line {d.line}", f"  expected: {d.expected}", f"  got:      {d.got}"]
    else:
        lines.append(verdict.whole_trace())
    if verdict.errors:
        lines += ["", "The demonstration builds, but the pointer's tests do not; the compiler's first lines:"]
        lines += ["  " + line for line in verdict.errors.splitlines()]
    lines.append("")
    failing = verdict.failing
    if not failing:
        lines.append(f"Verdict: PASS. All {len(B.BEHAVIOURS)} behaviours hold.")
    else:
        verb = "does" if len(failing) == 1 else "do"
        lines += _wrapped(f"Verdict: FAIL. {len(failing)} of {len(B.BEHAVIOURS)} behaviours {verb} not hold: "
                          + ", ".join(failing) + ".", "")
    lines.append(f"Whole output: {log}")
    # A test's own assertion says most: the pointer's tests first, then the
    # whole-program tests, then the check's own runs.
    failures = [f for o in verdict.outcomes for f in o.failures if f.command]
    tests = [f for f in failures if "--gtest_filter" in " ".join(f.command or [])]
    first = next((f for f in tests if f.env == {}), None) or next(iter(tests), None) or \
        next(iter(failures), None)
    if first:
        lines += [f"To see why {first.name} fails, on its own:", "  " + command_line(first)]
    if failing:
        # Named only: the page is made when asked for, so the check is no slower.
        page = ROOT / "build" / "step-through" / f"{header.parent.name}.html"
        lines += ["To step through its run beside this project's, the first difference marked, in a browser:",
                  f"  {shlex.quote(str(ROOT / 'tools' / 'step_through.sh'))} {shlex.quote(str(header))}  "
                  f"(writes {page})"]
    return "\n".join(lines) + "\n"


COLUMNS = ("student", "verdict", "score", "out of", "does not hold", "first difference", "verdict and log")


def table_rows(rows: Sequence[Dict[str, str]]) -> List[List[str]]:
    return [[row[c] for c in COLUMNS] for row in rows]


def markdown_table(rows: Sequence[Dict[str, str]]) -> str:
    def cell(text: str) -> str:
        return text.replace("\\", "\\\\").replace("|", "\\|").replace("\n", " ")

    out = ["| " + " | ".join(COLUMNS) + " |", "|" + "---|" * len(COLUMNS)]
    out += ["| " + " | ".join(cell(v) for v in r) + " |" for r in table_rows(rows)]
    return "\n".join(out) + "\n"


def write_csv(path: Path, rows: Sequence[Dict[str, str]]) -> None:
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(COLUMNS)
        writer.writerows(table_rows(rows))


CHECK_ERROR = "CHECK ERROR"  # the check stopped on a fault of its own


def row_of(student: str, verdict: Optional[Verdict], folder: str, points: Points, error: str = "") -> Dict[str, str]:
    """A student's row; with no verdict, NO HEADER (score 0), or CHECK ERROR
    and the error (no score)."""
    out_of = shown(points.total)
    if verdict is None:
        return {"student": student, "verdict": CHECK_ERROR if error else "NO HEADER",
                "score": "" if error else shown(0), "out of": out_of, "does not hold": error,
                "first difference": "", "verdict and log": folder}
    return {"student": student, "verdict": verdict.verdict, "score": shown(points.score(verdict)), "out of": out_of,
            "does not hold": ", ".join(verdict.failing), "first difference": str(verdict.difference or ""),
            "verdict and log": folder}
