"""What a student is shown (Gradescope's output, JUnit's failures, the
verdict with --feedback brief): files named relative to the student's own
folder, never a path of the instructor's, and never a line of a file from
outside the submission. Pure functions of a verdict."""
import re
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Sequence

from . import behaviours as B
from .grading import Points, shown
from .judging import Judgement, Mark, Verdict
from .trace import escaped

SHOWN_FAILURES = 4
CHECKS_FILES = "(the check's files)"
# A compiler's line that names where it is: "FILE:LINE:COL: ...", "FILE: In ...".
LOCATED = re.compile(r"^(?P<file>[^\s:][^:]*):(?:\d+:){0,2} (?P<said>.*)$")
INCLUDED = re.compile(r"^(In file included from|\s+from) ")


@dataclass(frozen=True)
class View:
    """How one student's verdict is shown to that student."""
    submission: Path  # the student's own folder
    header: Path  # the header that was checked, inside it
    hidden: Sequence[Path] = ()  # the instructor's folders (the project, the build folder): never named
    brief: bool = False  # one reason a behaviour, the first, not every probe's

    @property
    def header_name(self) -> str:
        try:
            return str(self.header.relative_to(self.submission))
        except ValueError:
            return self.header.name

    def text(self, said: str) -> str:
        """`said` with the student's paths made relative to the student's
        folder and the instructor's replaced by a word."""
        pairs = [(str(self.header), self.header_name)]
        for folder in {self.submission, self.submission.resolve()}:
            pairs += [(str(folder) + "/", ""), (str(folder), ".")]
        for folder in self.hidden:
            pairs += [(str(folder), CHECKS_FILES), (str(folder.resolve()), CHECKS_FILES)]
        for path, word in sorted(pairs, key=lambda p: -len(p[0])):
            said = said.replace(path, word)
        return said


def _elsewhere(file: str, said: str) -> str:
    """An error located outside the header: the program's own sources (what
    the students are given) keep the message's words; any other file, whose
    words could show what it holds, only that there is one."""
    program = CHECKS_FILES + "/src/"
    if file.startswith(program) and "/" not in file[len(program):]:
        return f"in the program that uses the header ({file[len(program):]}): {said}"
    return "an error in a file that is not part of the submission (not shown)"


def compiler_lines(errors: str, view: View) -> List[str]:
    """The compiler's messages about the student's header, with the lines of
    it that they quote; a message located in another file loses the file's
    lines, and its words unless it is one of the program's own sources."""
    out: List[str] = []
    keep = False  # whether the quoted lines that follow belong to the header
    for line in view.text(errors).splitlines():
        if INCLUDED.match(line):
            keep = False
            continue
        m = LOCATED.match(line)
        if m and not line.startswith(" "):
            keep = m.group("file") == view.header_name
            if keep:
                out.append(line)
            elif re.match(r"(fatal )?error: ", m.group("said")):
                out.append(_elsewhere(m.group("file"), m.group("said")))
            continue
        if line.startswith(" "):
            if keep:
                out.append(line)
            continue
        keep = False
        if not line.startswith("..."):  # "... (N more lines in the log)": a log the student does not have
            out.append(line)
    return out


def behaviour_text(name: str, judgement: Judgement, view: View) -> str:
    """One behaviour for a student: its sentence and, when it does not hold
    or is not judged, why: the first difference or failing observation of
    each probe that shows it."""
    b = B.BY_NAME[name]
    lines = [b.sentence]
    if judgement.holds:
        return lines[0]
    if judgement.mark is Mark.NOT_JUDGED:
        lines.append("Not judged: the check could not observe it, so it is not a fault of this behaviour:")
    elif b.on_crash and any(r.crashed for r in judgement.reasons):
        lines.append(b.on_crash)
    said: List[str] = []
    for reason in judgement.reasons:
        item = escaped(view.text(str(reason)))
        if item not in said:
            said.append(item)
    most = 1 if view.brief else SHOWN_FAILURES
    for item in said[:most]:
        lines.append(f"- {item}")
    if len(said) > most:
        lines.append(f"- ... and {len(said) - most} more")
    return "\n".join(lines)


WITHHELD = ("Each behaviour's result is below; some are shown only later (after the due date, or once the grades "
            "are published), so the score and what the trace does are not said here.")


def summary(verdict: Optional[Verdict], view: View, points: Points, left_out: Sequence[str],
            files: Sequence[str] = (), withheld: bool = False) -> str:
    """The verdict's opening for a student: what was checked, the score,
    what was left out, the interface notes and the trace's first difference.
    With no verdict: there is no header; `files` are those handed in.
    `withheld`: some behaviours' results are not shown yet, so nothing is
    said here that tells how they went (the score, the count of behaviours
    that hold, the verdict, the trace)."""
    score = f"Score: {shown(points.score(verdict))} of {shown(points.total)} points."
    if verdict is None:
        handed = ", ".join(files[:10]) if files else "nothing"
        return (f"There is no counted_pointer.hpp in the submission (handed in: {handed}), so no behaviour "
                f"could be checked. {score}\n")
    lines = []
    if verdict.verdict == "DOES NOT BUILD":
        lines.append(f"{view.header_name} does not compile with the program (as C++{verdict.standard}), so no "
                     f"behaviour could be checked. {score}")
        lines += ["The compiler's first lines:", *("  " + line for line in compiler_lines(verdict.errors, view))]
    elif withheld:
        lines.append(f"{view.header_name} was checked. {WITHHELD}")
    else:
        holding = sum(1 for j in verdict.judgements.values() if j.holds)
        unjudged = f", {len(verdict.unjudged)} not judged" if verdict.unjudged else ""
        lines.append(f"{view.header_name}: {verdict.verdict}, {holding} of {len(B.BEHAVIOURS)} behaviours "
                     f"hold{unjudged}. {score}")
    if left_out:
        lines.append(f"Left out: {', '.join(left_out[:10])}. Only {view.header.name} is used, with the "
                     "program's own tracer_element.hpp.")
    if verdict.verdict == "DOES NOT BUILD":
        return "\n".join(lines) + "\n"
    zero = [n for n, w in points.worth.items() if w == 0]
    if zero:
        lines.append("Checked but worth no points here: " + ", ".join(zero) + ".")
    lines.append(f"Interface notes: {'; '.join(view.text(n) for n in verdict.notes) or 'none'}.")
    if withheld:
        return "\n".join(lines) + "\n"
    if verdict.difference:
        lines.append(f"The trace leaves the reference run (the run with no input {verdict.quiet_words}) at "
                     f"{view.text(str(verdict.difference))}.")
    else:
        lines.append(verdict.whole_trace())
    return "\n".join(lines) + "\n"


def verdict_text(verdict: Optional[Verdict], view: View, points: Points, left_out: Sequence[str],
                 files: Sequence[str] = ()) -> str:
    """The whole verdict for a student."""
    text = summary(verdict, view, points, left_out, files)
    if verdict is None or not verdict.judgements:
        return text
    for name, judgement in verdict.judgements.items():
        worth = points.worth[name]
        text += f"\n{judgement.mark.value}: {name} ({shown(points.earned(name, judgement.mark))} of {shown(worth)})\n"
        text += "".join("  " + line + "\n" for line in behaviour_text(name, judgement, view).splitlines())
    return text
