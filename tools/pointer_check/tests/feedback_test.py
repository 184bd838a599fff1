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
from pointer_check.feedback import View, compiler_lines, summary  # noqa: E402
from pointer_check.grading import EQUAL  # noqa: E402
from pointer_check.judging import Failure, Outcome, Verdict  # noqa: E402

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
        # (how the demonstration ended, what it said first, the sentence of the trace)
        cases: List[Tuple[str, List[str], str]] = [
            ("exited with status 0", [], "The trace is the reference run, byte for byte (the demonstration "
                                         "exited with status 0)."),
            ("crashed: SIGABRT", ["The demonstration crashed: SIGABRT; ..."],
             "The trace is all of the reference run, but the demonstration then crashed: SIGABRT."),
        ]
        for ended, stopped, sentence in cases:
            with self.subTest(ended=ended):
                failures = [Failure("WholeRun", "crashed")] if stopped else []
                outcomes = [Outcome(b, failures if b.name == B.FAILURE else []) for b in B.BEHAVIOURS]
                verdict = Verdict("FAIL" if stopped else "PASS", outcomes, [], None, ended, "", stopped)
                lines = summary(verdict, VIEW, EQUAL, ()).splitlines()
                self.assertIn(sentence, lines)
                self.assertFalse([ln for ln in lines if "byte for byte" in ln and "crashed" in ln], lines)


if __name__ == "__main__":
    unittest.main()
