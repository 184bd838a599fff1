"""A class's verdicts as JUnit XML, the test report that CI services read: a
test suite per student, a test case per behaviour, with the student's
feedback as the failure's text."""
import re
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Sequence

from . import behaviours as B
from . import feedback
from .grading import Points, shown
from .judging import Mark, Verdict

NAME = "counted pointer check"  # the root's name, by which the check knows a file it wrote
# What XML 1.0 cannot hold, which a student's output may.
NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


@dataclass
class Student:
    name: str  # as printed: bytes that are not UTF-8 as \xNN
    verdict: Optional[Verdict]  # None: no header, or the check's own error
    view: Optional[feedback.View]
    left_out: Sequence[str] = ()
    files: Sequence[str] = ()  # what was handed in, when there is no header
    error: str = ""  # the check's own error on this student
    seconds: Optional[float] = None  # the whole check of this student, wall time


def _clean(text: str) -> str:
    return NOT_XML.sub("?", text)


def _suite(student: Student, points: Points) -> ET.Element:
    suite = ET.Element("testsuite", name=_clean(student.name))
    props = ET.SubElement(suite, "properties")
    failures = errors = 0
    verdict, view = student.verdict, student.view
    if student.error:
        verdict_word = "CHECK ERROR"
    elif verdict is None:
        verdict_word = "NO HEADER"
    else:
        verdict_word = verdict.verdict
    for key, value in (("verdict", verdict_word), ("score", shown(points.score(verdict))),
                       ("max score", shown(points.total))):
        ET.SubElement(props, "property", name=key, value=value)
    judgements = verdict.judgements if verdict else {}
    skipped = 0
    times = verdict.seconds if verdict else {}
    for b in B.BEHAVIOURS:
        case = ET.SubElement(suite, "testcase", name=b.name, classname=_clean(student.name),
                             time=_seconds(times.get(b.name, 0.0)))
        judgement = judgements.get(b.name)
        earned = points.earned(b.name, judgement.mark) if judgement is not None and not student.error else 0
        case_props = ET.SubElement(case, "properties")
        ET.SubElement(case_props, "property", name="points", value=shown(earned))
        ET.SubElement(case_props, "property", name="max points", value=shown(points.worth[b.name]))
        if student.error:
            errors += 1
            ET.SubElement(case, "error", message="the check stopped on an error of its own").text = \
                _clean(student.error)
        elif judgement is None:
            failures += 1
            why = "there is no counted_pointer.hpp" if verdict is None else "the header does not build"
            ET.SubElement(case, "failure", message=f"not checked: {why}", type="not checked").text = \
                _clean(b.sentence)
        elif judgement.mark is Mark.NOT_JUDGED and view is not None:
            skipped += 1
            ET.SubElement(case, "skipped", message="not judged: its evidence could not be had").text = \
                _clean(feedback.behaviour_text(b.name, judgement, view))
        elif judgement.mark is Mark.FAILS and view is not None:
            failures += 1
            ET.SubElement(case, "failure", message="does not hold", type="does not hold").text = \
                _clean(feedback.behaviour_text(b.name, judgement, view))
    if view is not None:
        text = feedback.summary(verdict, view, points, student.left_out, student.files)
    elif student.error:
        text = "The check stopped on an error of its own for this student.\n"
    else:
        text = feedback.summary(None, feedback.View(Path("."), Path("counted_pointer.hpp")), points, (),
                                student.files)
    ET.SubElement(suite, "system-out").text = _clean(text)
    suite.set("tests", str(len(B.BEHAVIOURS)))
    suite.set("failures", str(failures))
    suite.set("errors", str(errors))
    suite.set("skipped", str(skipped))
    whole = student.seconds if student.seconds is not None else sum(times.values())
    suite.set("time", _seconds(whole))
    return suite


def _seconds(seconds: float) -> str:
    return f"{seconds:.3f}"


def _document(suites: Sequence[ET.Element]) -> bytes:
    root = ET.Element("testsuites", name=NAME)
    for key in ("tests", "failures", "errors", "skipped"):
        root.set(key, str(sum(int(s.get(key, "0")) for s in suites)))
    root.set("time", _seconds(sum(float(s.get("time", "0")) for s in suites)))
    root.extend(suites)
    ET.indent(root)
    return bytes(ET.tostring(root, encoding="utf-8", xml_declaration=True)) + b"\n"


def junit_xml(students: Sequence[Student], points: Points) -> bytes:
    return _document([_suite(s, points) for s in students])


def merged_xml(path: Path, students: Sequence[Student], points: Points) -> bytes:
    """The report at `path` with these students' suites in place of their
    old ones (a student it did not hold is added at the end); every other
    suite as it was."""
    old = ET.parse(path).getroot()
    suites = list(old.findall("testsuite"))
    for student in students:
        new = _suite(student, points)
        place = next((i for i, s in enumerate(suites) if s.get("name") == new.get("name")), None)
        if place is None:
            suites.append(new)
        else:
            suites[place] = new
    for s in suites:  # indented again as a whole
        for e in s.iter():
            if e.tail is not None and not e.tail.strip():
                e.tail = None
            if len(e) and e.text is not None and not e.text.strip():
                e.text = None
    return _document(suites)


def written_by_check(path: Path) -> bool:
    """Whether the file at `path` is a report that this check wrote."""
    with open(path, "rb") as f:
        start = f.read(300)
    return f'<testsuites name="{NAME}"'.encode() in start


def write_junit(path: Path, students: Sequence[Student], points: Points) -> None:
    path.write_bytes(junit_xml(students, points))


def update_junit(path: Path, students: Sequence[Student], points: Points) -> None:
    path.write_bytes(merged_xml(path, students, points))
