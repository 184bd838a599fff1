"""Reporting: a verdict as text for the instructor, and the class's table as
Markdown and CSV. Whatever a student's program wrote, or a student's folder
is called, is shown as text: control characters escaped, and a CSV cell
that a spreadsheet would take for a formula quoted."""
import csv
import shlex
import textwrap
from pathlib import Path
from typing import Dict, List, Optional, Sequence

from . import behaviours as B
from .grading import Points, shown
from .judging import Mark, Verdict
from .trace import escaped

SHOWN_REASONS = 4
WIDTH = 100
ROOT = Path(__file__).resolve().parents[2]


def _wrapped(text: str, indent: str, rest: Optional[str] = None) -> List[str]:
    return textwrap.wrap(escaped(text), WIDTH, initial_indent=indent,
                         subsequent_indent=indent if rest is None else rest) or [indent.rstrip()]


def standard_words(verdict: Verdict) -> str:
    return f"C++{verdict.standard}"


def verdict_text(header: Path, verdict: Verdict, left_out: Sequence[str], log: Path) -> str:
    lines = [f"Checking {escaped(str(header))}"]
    if left_out:
        names = ", ".join(left_out[:10]) + (f" and {len(left_out) - 10} more" if len(left_out) > 10 else "")
        lines += _wrapped(f"Left out: {names}. Only {header.name} is used, with this project's "
                          "tracer_element.hpp.", "")
    lines.append("")
    if verdict.verdict == "DOES NOT BUILD":
        lines.append(f"The header does not compile with the demonstration (as {standard_words(verdict)}; "
                     "--std chooses another). The compiler's first lines:")
        lines += ["  " + escaped(line) for line in verdict.errors.splitlines()]
        for note in verdict.notes:
            lines += [""] + _wrapped(note, "")
        lines += ["", f"Verdict: DOES NOT BUILD. Whole output: {escaped(str(log))}"]
        return "\n".join(lines) + "\n"

    if verdict.stopped:
        lines += _wrapped(f"The run with no input did not end by itself: {verdict.stopped}. Behaviours that read "
                          "it are judged on what it wrote; what it never wrote is not judged.", "") + [""]
    lines.append(f"  notes       {B.INTERFACE}")
    lines += _wrapped(B.INTERFACE_SENTENCE, " " * 14)
    for note in verdict.notes or ["(none: as this project's pointer)"]:
        lines += _wrapped(note, " " * 16 + "- ", " " * 18)
    for b in B.BEHAVIOURS:
        judgement = verdict.judgements[b.name]
        lines.append(f"  {judgement.mark.value:<10}  {b.name}")
        lines += _wrapped(b.sentence, " " * 14)
        if judgement.mark is Mark.HOLDS:
            continue
        if b.on_crash and judgement.mark is Mark.FAILS and any(r.crashed for r in judgement.reasons):
            lines += _wrapped(b.on_crash, " " * 14)
        for reason in judgement.reasons[:SHOWN_REASONS]:
            lines += _wrapped(str(reason), " " * 16 + "- ", " " * 18)
        if len(judgement.reasons) > SHOWN_REASONS:
            lines.append(" " * 16 + f"... and {len(judgement.reasons) - SHOWN_REASONS} more (in the log)")
    lines.append("")
    if verdict.difference:
        d = verdict.difference
        lines += [f"The trace leaves the reference run (the run with no input {verdict.quiet_words}):",
                  f"  at line {d.line}", f"  expected: {d.expected}", f"  got:      {d.got}"]
    else:
        lines.append(verdict.whole_trace())
    lines.append("")
    failing, unjudged = verdict.failing, verdict.unjudged
    count = len(B.BEHAVIOURS)
    if not failing and not unjudged:
        lines.append(f"Verdict: PASS. All {count} behaviours hold.")
    else:
        said = []
        if failing:
            verb = "does" if len(failing) == 1 else "do"
            said.append(f"{len(failing)} of {count} behaviours {verb} not hold: " + ", ".join(failing))
        if unjudged:
            said.append(f"{len(unjudged)} could not be judged: " + ", ".join(unjudged))
        lines += _wrapped(f"Verdict: {verdict.verdict}. " + "; ".join(said) + ".", "")
    lines.append(f"Whole output: {escaped(str(log))}")
    for where, command in list(verdict.commands.items())[:1] if failing or unjudged else []:
        lines += [f"To see {where} on its own:", "  " + escaped(command)]
    if failing:
        # Named only: the page is made when asked for, so the check is no slower.
        page = ROOT / "build" / "step-through" / f"{header.parent.name}.html"
        lines += ["To step through its run beside this project's, its first fault marked, in a browser:",
                  escaped(f"  {shlex.quote(str(ROOT / 'tools' / 'step_through.sh'))} {shlex.quote(str(header))}  "
                          f"(writes {page})")]
    return "\n".join(lines) + "\n"


COLUMNS = ("student", "verdict", "score", "out of", "does not hold", "not judged", "first difference",
           "verdict and log", "similar to")
# The header rows of the tables that the check wrote before it had the last columns.
OLDER_COLUMNS = (COLUMNS[:-1], ("student", "verdict", "score", "out of", "does not hold", "first difference",
                                "verdict and log"))


def table_rows(rows: Sequence[Dict[str, str]]) -> List[List[str]]:
    return [[escaped(row.get(c, "")) for c in COLUMNS] for row in rows]


def markdown_table(rows: Sequence[Dict[str, str]]) -> str:
    def cell(text: str) -> str:
        return text.replace("\\", "\\\\").replace("|", "\\|")

    out = ["| " + " | ".join(COLUMNS) + " |", "|" + "---|" * len(COLUMNS)]
    out += ["| " + " | ".join(cell(v) for v in r) + " |" for r in table_rows(rows)]
    return "\n".join(out) + "\n"


FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def spreadsheet_safe(cell: str) -> str:
    """A cell that a spreadsheet would run as a formula, made plain text."""
    return "'" + cell if cell.startswith(FORMULA_START) else cell


def csv_rows(rows: Sequence[Dict[str, str]]) -> List[List[str]]:
    return [[spreadsheet_safe(c) for c in row] for row in table_rows(rows)]


def write_csv(path: Path, rows: Sequence[Dict[str, str]]) -> None:
    write_csv_cells(path, csv_rows(rows))


def write_csv_cells(path: Path, cells: Sequence[Sequence[str]]) -> None:
    part = path.with_name(path.name + ".part")
    with open(part, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(COLUMNS)
        writer.writerows(cells)
    part.replace(path)


def read_csv(path: Path) -> List[List[str]]:
    """The rows of a table that this check wrote with today's columns, as
    they are in the file (each cell as written)."""
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    if not rows or tuple(rows[0]) != COLUMNS:
        raise ValueError(f"{path} is not a table with this check's columns ({', '.join(COLUMNS)})")
    return rows[1:]


def merged_cells(old: Sequence[Sequence[str]], new: Dict[str, List[str]], order: Sequence[str]
                 ) -> List[List[str]]:
    """The old rows, with each row of a student in `new` (by the student's
    cell as written) in its place and every other row as it was; a new
    student's row goes where `order` (the class's students, as written)
    puts it among them."""
    rows = [list(r) for r in old]
    for name, cells in new.items():
        place = next((i for i, r in enumerate(rows) if r and r[0] == name), None)
        if place is not None:
            rows[place] = cells
            continue
        after = order.index(name) if name in order else len(order)
        at = next((i for i, r in enumerate(rows) if r and r[0] in order and order.index(r[0]) > after), len(rows))
        rows.insert(at, cells)
    return rows


CHECK_ERROR = "CHECK ERROR"  # the check stopped on a fault of its own


def row_of(student: str, verdict: Optional[Verdict], folder: str, points: Points, error: str = "",
           similar: str = "") -> Dict[str, str]:
    """A student's row; with no verdict, NO HEADER (score 0), or CHECK ERROR
    and the error (no score). `similar`: the near-copies of its header."""
    out_of = shown(points.total)
    if verdict is None:
        return {"student": student, "verdict": CHECK_ERROR if error else "NO HEADER",
                "score": "" if error else shown(0), "out of": out_of, "does not hold": error, "not judged": "",
                "first difference": "", "verdict and log": folder, "similar to": similar}
    return {"student": student, "verdict": verdict.verdict, "score": shown(points.score(verdict)), "out of": out_of,
            "does not hold": ", ".join(verdict.failing), "not judged": ", ".join(verdict.unjudged),
            "first difference": str(verdict.difference or ""), "verdict and log": folder, "similar to": similar}
