"""A class's verdicts as JUnit XML, the test report that CI services read: a
test suite per student, a test case per behaviour, with the student's
feedback as the failure's text."""
import re
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Sequence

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
    for b in B.BEHAVIOURS:
        case = ET.SubElement(suite, "testcase", name=b.name, classname=_clean(student.name), time="0")
        judgement = judgements.get(b.name)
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
    suite.set("time", "0")
    return suite


def junit_xml(students: Sequence[Student], points: Points) -> bytes:
    root = ET.Element("testsuites", name=NAME)
    suites: List[ET.Element] = [_suite(s, points) for s in students]
    for key in ("tests", "failures", "errors", "skipped"):
        root.set(key, str(sum(int(s.get(key, "0")) for s in suites)))
    root.extend(suites)
    ET.indent(root)
    return bytes(ET.tostring(root, encoding="utf-8", xml_declaration=True)) + b"\n"


def written_by_check(path: Path) -> bool:
    """Whether the file at `path` is a report that this check wrote."""
    with open(path, "rb") as f:
        start = f.read(300)
    return f'<testsuites name="{NAME}"'.encode() in start


def write_junit(path: Path, students: Sequence[Student], points: Points) -> None:
    path.write_bytes(junit_xml(students, points))
