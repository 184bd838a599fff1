"""Writes a class report, its CSV and its behaviours from verdicts written
out here by hand, through the check's own reporting (the rows, the CSV, the
page), so that the page can be tested in a browser without building any
header: eleven students (each behaviour failing for some, one not judged,
one that does not build, one without a header, a near-copy pair and a copy
of this project's header), with unequal points.

  sample_page.py OUT_DIR   (writes report.html, class.csv, behaviours.json)
"""
import json
import sys
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[3]))
from pointer_check import behaviours as B  # noqa: E402
from pointer_check import class_report, similarity  # noqa: E402
from pointer_check.endings import Exited  # noqa: E402
from pointer_check.grading import points_from  # noqa: E402
from pointer_check.judging import Judgement, Mark, Reason, Verdict  # noqa: E402
from pointer_check.reporting import row_of, write_csv  # noqa: E402
from pointer_check.trace import Difference  # noqa: E402

POINTS = points_from({"exact trace": 3, "no leaks": 2.5, B.NAMES[5]: 0}, "sample")
# student -> (failing, not judged), or None: no header, or "build": does not build
CLASS: Dict[str, Optional[Tuple[Sequence[str], Sequence[str]]]] = {
    "Amy Adams": ((), ()),
    "bob smith": ((B.EXACT_TRACE, B.PAUSES, B.NOT_FLUSHED, B.RELEASE), ()),
    "carl_12345": ((B.LEAKS,), ()),
    "Dee <b>Dow</b>": ((B.ALIASED,), ()),
    "eve": ((B.COUNTS, B.LEAKS, B.FAILURE), ()),
    "fay": ((), (B.PAUSES,)),
    "gus": ((B.NOT_FLUSHED,), ()),
    "hal": None,
    "ivy": ((), ()),
    "jo": ((B.EXACT_TRACE,), ()),
    "kim": ((), ()),
}
NOT_BUILDING = {"gus"}


def verdict(failing: Sequence[str], unjudged: Sequence[str]) -> Verdict:
    judgements = {}
    for name in B.NAMES:
        if name in failing:
            judgements[name] = Judgement(Mark.FAILS, (Reason("the run with no input", f"{name}: what went wrong"),))
        elif name in unjudged:
            judgements[name] = Judgement(Mark.NOT_JUDGED, (Reason("the runs at a console", "never seen waiting"),))
        else:
            judgements[name] = Judgement(Mark.HOLDS)
    word = "FAIL" if failing else "INCOMPLETE" if unjudged else "PASS"
    difference = Difference(13, '"Destor 0"', '"Destructing counted pointer"') if B.EXACT_TRACE in failing else None
    return Verdict(word, judgements, difference=difference, quiet_ending=Exited(0))


def main(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    near = similarity.pairs_of({("carl_12345", "ivy"): 93, ("kim", similarity.MODEL): 100, ("ivy", "carl_12345"): 88})
    rows: List[Dict[str, str]] = []
    entries = []
    for name, marks in CLASS.items():
        v: Optional[Verdict]
        if marks is None:
            v = None
        elif name in NOT_BUILDING:
            v = Verdict("DOES NOT BUILD", errors="counted_pointer.hpp:12:1: error: expected ';' after class")
        else:
            v = verdict(*marks)
        row = row_of(name, v, f"students/{name}", POINTS, similar=near.said(name))
        rows.append(row)
        entries.append(class_report.entry(name, row, v, "there is no counted_pointer.hpp" if v is None else ""))
    write_csv(out / "class.csv", rows)
    class_report.write_report(out / "report.html", class_report.page_data("Class report: sample", entries, POINTS,
                                                                          near))
    (out / "behaviours.json").write_text(json.dumps({"behaviours": list(B.NAMES), "total": POINTS.total}))


if __name__ == "__main__":
    main(Path(sys.argv[1]))
