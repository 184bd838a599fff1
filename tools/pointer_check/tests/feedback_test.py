"""What a student is shown, on compiler messages and reasons written out by
hand: files named relative to the student's folder, no path of the
instructor's, no line of a file from outside the submission."""
import sys
import unittest
from pathlib import Path
from typing import List, Tuple

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from pointer_check import behaviours as B  # noqa: E402
from pointer_check import judging as J  # noqa: E402
from pointer_check.endings import Ending, Exited, Signalled  # noqa: E402
from pointer_check.feedback import View, compiler_lines, summary, verdict_text  # noqa: E402
from pointer_check.grading import EQUAL  # noqa: E402

PROJECT = Path("/home/teacher/counted-pointer")
BUILD = PROJECT / "build/check"
SUBMISSION = Path("/autograder/submission")
VIEW = View(SUBMISSION, SUBMISSION / "hw3/counted_pointer.hpp", (PROJECT, BUILD))

# (what the compiler wrote, what the student sees)
CASES: List[Tuple[str, str, List[str]]] = [
    ("an error in the header, with its lines",
     f"In file included from {PROJECT}/src/demo_main.cpp:12:\n"
     f"{SUBMISSION}/hw3/counted_pointer.hpp:101:2: error: expected ';' after class definition\n"
     "  101 | }\n      |  ^\n",
     ["hw3/counted_pointer.hpp:101:2: error: expected ';' after class definition", "  101 | }", "      |  ^"]),
    ("an error in the program's own source keeps its words, not its lines",
     f"{PROJECT}/src/demo_main.cpp:40:9: error: 'class counted_ptr<Tracer>' has no member named 'count'\n"
     "   40 |     cp1.count();\n      |         ^~~~~\n",
     ["in the program that uses the header (demo_main.cpp): error: 'class counted_ptr<Tracer>' has no member "
      "named 'count'"]),
    ("an error in a file from outside the submission shows neither its words nor its lines",
     "/etc/secret.txt:1:1: error: 'password' does not name a type\n    1 | password = hunter2\n      | ^~~~~~~~\n"
     f"{PROJECT}/tests/counted_ptr_behaviour_test.cpp:7:3: error: 'expected_trace' was not declared\n"
     "    7 |   expected_trace();\n",
     ["an error in a file that is not part of the submission (not shown)",
      "an error in a file that is not part of the submission (not shown)"]),
    ("notes and instantiations located elsewhere are left out; the header's are kept",
     f"{PROJECT}/src/demo_main.cpp: In function 'void f3()':\n"
     f"{PROJECT}/src/demo_main.cpp:30:10:   required from here\n"
     f"{SUBMISSION}/hw3/counted_pointer.hpp:20:5: note: candidate: 'counted_ptr()'\n"
     "   20 |     counted_ptr();\n"
     "compilation terminated.\n",
     ["hw3/counted_pointer.hpp:20:5: note: candidate: 'counted_ptr()'", "   20 |     counted_ptr();",
      "compilation terminated."]),
]


class CompilerMessagesForAStudent(unittest.TestCase):
    def test_only_the_submissions_lines_with_its_own_names(self) -> None:
        for name, written, shown in CASES:
            with self.subTest(name):
                self.assertEqual(compiler_lines(written, VIEW), shown)


class ReasonsForAStudent(unittest.TestCase):
    def test_paths_are_the_students_own_or_none(self) -> None:
        for said, shown in [
            (f"{SUBMISSION}/hw3/counted_pointer.hpp is empty", "hw3/counted_pointer.hpp is empty"),
            (f"wrote {SUBMISSION}/notes.txt", "wrote notes.txt"),
            (f"see {BUILD}/students/x/check.log", "see (the check's files)/students/x/check.log"),
            (f"{PROJECT}/src/demo_main.cpp", "(the check's files)/src/demo_main.cpp"),
        ]:
            with self.subTest(said):
                self.assertEqual(VIEW.text(said), shown)


class TraceForAStudent(unittest.TestCase):
    def test_a_run_that_did_not_end_by_itself_is_never_the_reference_run(self) -> None:
        # (how the run with no input ended, the sentence of the trace)
        cases: List[Tuple[Ending, str]] = [
            (Exited(0), "The trace is the reference run, byte for byte (the run with no input exited with status 0)."),
            (Signalled(6), "The trace is all of the reference run, but the run with no input then crashed: SIGABRT"),
        ]
        for ending, sentence in cases:
            with self.subTest(ending=ending):
                quiet = J.Output("", "", ending)
                verdict = J.Verdict("PASS", {b.name: J.HOLDS for b in B.BEHAVIOURS}, quiet_ending=ending,
                                    stopped=J.stopped_words(quiet))
                text = summary(verdict, VIEW, EQUAL, ())
                self.assertIn(sentence, text)
                self.assertFalse([ln for ln in text.splitlines() if "byte for byte" in ln and "crashed" in ln])


class BehavioursForAStudent(unittest.TestCase):
    def test_each_says_why_and_what_is_not_judged_is_no_fault(self) -> None:
        reason = J.Reason("the operation script", f"at operation 3 `p1 = p2;`: expected \"= count 1 2\", got "
                                                  f"\"= count 1 3\" (see {BUILD}/students/x/check.log)")
        marks = {b.name: J.HOLDS for b in B.BEHAVIOURS}
        marks[B.COUNTS] = J.fails(reason)
        marks[B.LEAKS] = J.not_judged(J.Reason("the repeated operations", "the driver crashed: SIGSEGV"))
        verdict = J.Verdict("FAIL", marks, quiet_ending=Exited(0))
        text = verdict_text(verdict, VIEW, EQUAL, ())
        self.assertIn("DOES NOT: counts (0 of 1)", text)
        self.assertIn('expected "= count 1 2", got "= count 1 3"', text)
        self.assertIn("NOT JUDGED: no leaks (0 of 1)", text)
        self.assertIn("Not judged: the check could not observe it, so it is not a fault of this behaviour", text)
        self.assertNotIn(str(BUILD), text)  # the instructor's paths are never shown


if __name__ == "__main__":
    unittest.main()
