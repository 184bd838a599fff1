"""The class report: one HTML page that works offline (report/page.html,
its code and style inline, no request leaving it), with the class's table
(sortable), each behaviour's pass rate as a bar chart, the histogram of the
scores, each behaviour's failing students with their first reason, and the
near-copies. The page draws all of it from one block of JSON, a row per
student, holding what the CSV holds and each behaviour's mark and first
reason; --only reads that block back to update its students' rows."""
import json
import re
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence

from . import behaviours as B
from .grading import Points
from .judging import Mark, Verdict
from .similarity import MODEL, PACKAGE, THRESHOLD, TOOL, Similarity
from .trace import escaped

PAGE = Path(__file__).resolve().parent / "report" / "page.html"
GENERATOR = "counted pointer check"  # the page's generator, by which the check knows a page it wrote
PLACE = "/*CLASS-DATA*/"
DATA = re.compile(r'<script type="application/json" id="class-data">(?P<json>.*?)</script>', re.S)
MARKS = {Mark.HOLDS: "holds", Mark.FAILS: "fails", Mark.NOT_JUDGED: "not judged"}
NOT_CHECKED = "not checked"
REASON_CHARACTERS = 300


class ReportRefused(Exception):
    """The page cannot be written, or read back, where it was asked for."""


def written_by_check(path: Path) -> bool:
    with open(path, "rb") as f:
        start = f.read(2000)
    return f'<meta name="generator" content="{GENERATOR}">'.encode() in start


def refuse_report(path: Path) -> None:
    """The page is written only where nothing is, or over one of its own."""
    if not path.parent.is_dir():
        raise ReportRefused(f"--report {path}: there is no folder {path.parent}")
    if path.is_dir():
        raise ReportRefused(f"--report {path} is a folder")
    if path.exists() and not written_by_check(path):
        raise ReportRefused(f"--report {path}: the file exists and is not a page that this check wrote; "
                            "name another, or remove it")


def _short(text: str) -> str:
    text = escaped(text)
    return text if len(text) <= REASON_CHARACTERS else text[:REASON_CHARACTERS] + "..."


def _listed(cell: str) -> List[str]:
    return [n.strip() for n in cell.split(", ") if n.strip()]


def _number(cell: str) -> Optional[float]:
    if not cell:
        return None
    value = float(cell)
    return int(value) if value.is_integer() else value


def entry(key: str, row: Dict[str, str], verdict: Optional[Verdict], why_none: str = "") -> Dict[str, Any]:
    """A student's row of the page, from the table's row and the verdict."""
    marks: Dict[str, str] = {}
    reasons: Dict[str, str] = {}
    for b in B.BEHAVIOURS:
        judgement = verdict.judgements.get(b.name) if verdict else None
        if judgement is None:
            marks[b.name] = NOT_CHECKED
            if verdict is not None and verdict.errors:
                first = verdict.errors.splitlines()[0] if verdict.errors.strip() else ""
                reasons[b.name] = _short("the header does not build: " + first)
            else:
                reasons[b.name] = _short(why_none or row.get("does not hold") or row["verdict"].lower())
            continue
        marks[b.name] = MARKS[judgement.mark]
        if judgement.reasons:
            reasons[b.name] = _short(str(judgement.reasons[0]))
    return {"key": key, "student": escaped(row["student"]), "verdict": row["verdict"], "score": _number(row["score"]),
            "out of": _number(row["out of"]), "does not hold": _listed(row["does not hold"]) if verdict else [],
            "not judged": _listed(row.get("not judged", "")), "first difference": row["first difference"],
            "similar to": row.get("similar to", ""), "marks": marks, "reasons": reasons,
            "log": row["verdict and log"]}


def page_data(title: str, entries: Sequence[Dict[str, Any]], points: Points, similarity: Similarity
              ) -> Dict[str, Any]:
    pairs = [{"a": p.a, "b": p.b, "percent": p.percent} for p in similarity.pairs]
    return {"generator": GENERATOR, "title": title, "total": points.total,
            "behaviours": [{"name": n, "worth": w} for n, w in points.worth.items()],
            "similarity": {"tool": f"{TOOL} (Debian's {PACKAGE})", "threshold": THRESHOLD, "model": MODEL,
                           "problem": similarity.problem, "pairs": pairs},
            "students": list(entries)}


def html(data: Dict[str, Any]) -> str:
    """The page with `data` in it; the JSON is kept from closing its script."""
    text = json.dumps(data, ensure_ascii=False, indent=1)
    text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    text = text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")
    return PAGE.read_text(encoding="utf-8").replace(PLACE, text)


def write_report(path: Path, data: Dict[str, Any]) -> None:
    part = path.with_name(path.name + ".part")
    part.write_text(html(data), encoding="utf-8")
    part.replace(path)


def read_report(path: Path) -> Dict[str, Any]:
    """The data of a page that this check wrote, for --only."""
    if not path.is_file() or not written_by_check(path):
        raise ReportRefused(f"--report {path}: with --only, the page must be one that this check wrote")
    m = DATA.search(path.read_text(encoding="utf-8"))
    if not m:
        raise ReportRefused(f"--report {path}: the page holds no class data")
    data: Dict[str, Any] = json.loads(m.group("json"))
    return data


def merged(old: Sequence[Dict[str, Any]], new: Sequence[Dict[str, Any]], order: Sequence[str]
           ) -> List[Dict[str, Any]]:
    """The old rows with the new ones in their place (by key), in the class's
    order (`order`: keys); an old row of a student no longer in the class
    stays, after them."""
    by_key = {e["key"]: e for e in old}
    by_key.update({e["key"]: e for e in new})
    placed = [by_key.pop(k) for k in order if k in by_key]
    return placed + list(by_key.values())
