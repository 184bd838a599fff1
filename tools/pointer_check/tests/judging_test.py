"""The pointer check's judging rules on outputs written out by hand: the
first difference, the unwinding after a failed allocation and the traced
elements' balance. Run by CTest; unittest from the standard library."""
import sys
import unittest
from pathlib import Path
from typing import Dict

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from pointer_check import behaviours as B  # noqa: E402
from pointer_check.judging import (Outcome, Verdict, unmatched_failures, broken_check,  # noqa: E402
                                   first_difference, gtest_failures, traced_balance, unmatched_parts,
                                   unwinding_problem)
from pointer_check.runs import Completed, parse_gtest  # noqa: E402

REFERENCE = "Arg ctor 1\nCpy ctor 1\nvalue: 1\nDestructing counted pointer\nDestor 1\nDestor 1\n\nBanner.next: 2\n"


class FirstDifference(unittest.TestCase):
    CASES = [
        # (got, line, expected, got as shown); None: no difference
        (REFERENCE, None, None, None),
        ("", 1, '"Arg ctor 1"', "(the end of the output)"),
        ("Arg ctor 1\nvalue: 1\n", 2, '"Cpy ctor 1"', '"value: 1"'),
        (REFERENCE + "extra\n", 9, "(the end of the output)", '"extra"'),
        (REFERENCE[:-1], 8, '"Banner.next: 2"', '"Banner.next: 2" (no line end)'),
    ]

    def test_names_the_first_line_that_differs(self) -> None:
        for got, line, expected, shown in self.CASES:
            with self.subTest(got=got):
                d = first_difference(REFERENCE, got)
                self.assertEqual(None if d is None else (d.line, d.expected, d.got),
                                 None if line is None else (line, expected, shown))


class Unwinding(unittest.TestCase):
    CASES = [
        # (output of a failed run, holds)
        ("Arg ctor 1\nDestor 1\n", True),
        ("Arg ctor 1\nCpy ctor 1\nDestor 1\nDestor 1\n", True),
        ("Arg ctor 1\nCpy ctor 1\nvalue: 1\nDestructing counted pointer\nDestor 1\nDestor 1\n", True),
        ("", True),
        ("Arg ctor 1\nCpy ctor 1\nvalue: 2\n", False),  # a line that is not unwinding
        ("Arg ctor 1\nDestor 1\nDestor", False),  # a line cut short
        ("Arg ctor 1\nDestor 1\nCpy ctor 1\n", False),  # a construction after the failure
        (REFERENCE + "Destor 1\n", True),
    ]

    def test_allows_only_destructor_lines_and_release_messages_after_the_reference(self) -> None:
        for output, holds in self.CASES:
            with self.subTest(output=output):
                self.assertEqual(unwinding_problem(output, REFERENCE) is None, holds)


class TracedBalance(unittest.TestCase):
    CASES = [
        ("Arg ctor 1\nCpy ctor 1\nDestor 1\nDestor 1\n", None),
        ("Arg ctor 1\nCpy ctor 1\nDestor 1\n", "never destroyed: 1 Tracer 1"),
        ("Arg ctor 1\nDestor 1\nDestor 1\nCpy ctor 1\n", "a Tracer 1 is destroyed more often than made"),
        ("Banner.Arg ctor 5\nDestor 5\n", None),  # after a banner, on its line
        ("Arg ctor -3\nCpy ctor 4\nDestor -3\n", "never destroyed: 1 Tracer 4"),
    ]

    def test_every_traced_element_is_destroyed_exactly_once(self) -> None:
        for output, problem in self.CASES:
            with self.subTest(output=output):
                self.assertEqual(traced_balance(output), problem)

    # (failing run's output, normal run's output, problem): only what goes
    # beyond the normal run's own imbalance
    AGAINST_NORMAL = [
        ("Arg ctor 1\nArg ctor 2\nDestor 2\n", "Arg ctor 1\nArg ctor 2\nDestor 2\nArg ctor 3\nDestor 3\n", None),
        ("Arg ctor 1\nArg ctor 1\nDestor 1\n", "Arg ctor 1\nArg ctor 1\nDestor 1\n", None),
        ("Arg ctor 1\nArg ctor 1\n", "Arg ctor 1\nArg ctor 1\nDestor 1\n", "never destroyed: 1 Tracer 1"),
        ("Arg ctor 2\n", "Arg ctor 1\n", "never destroyed: 1 Tracer 2"),
        ("Arg ctor 1\nDestor 1\nDestor 1\n", "Arg ctor 1\nDestor 1\nDestor 1\n", None),
        ("Arg ctor 2\nDestor 2\nDestor 2\n", "Arg ctor 1\nDestor 1\nDestor 1\n",
         "a Tracer 2 is destroyed more often than made"),
    ]

    def test_against_a_normal_run_only_what_it_does_not_show_counts(self) -> None:
        for output, normal, problem in self.AGAINST_NORMAL:
            with self.subTest(output=output, normal=normal):
                self.assertEqual(traced_balance(output, normal), problem)


GTEST_OUTPUT = """\
[ RUN      ] OutputBuffering.RunWithoutInputWritesAtMostTwice
/src/tests/console_test.cpp:131: Skipped
strace, which counts the writes, was not found
[  SKIPPED ] OutputBuffering.RunWithoutInputWritesAtMostTwice (0 ms)
[ RUN      ] Console/Pauses.Each/Pipes
[       OK ] Console/Pauses.Each/Pipes (3 ms)
[ RUN      ] Console/Pauses.Each/Terminal
/src/tests/console_test.cpp:60: Failure
[  FAILED  ] Console/Pauses.Each/Terminal (5 ms)
"""


class TestResults(unittest.TestCase):
    def failures(self) -> Dict[str, str]:
        run = parse_gtest(Completed(["tests"], 1, None, False, GTEST_OUTPUT.encode(), b"", 0.1))
        return {f.name: f.reason for f in gtest_failures(run, ["tests"], {})}

    def test_a_skipped_test_does_not_hold_and_gives_its_reason(self) -> None:
        self.assertEqual(self.failures(), {
            "OutputBuffering.RunWithoutInputWritesAtMostTwice":
                "skipped, so not shown to hold: strace, which counts the writes, was not found",
            "Console/Pauses.Each/Terminal": ""})

    def test_a_skip_in_the_projects_own_run_is_put_on_the_check_with_its_reason(self) -> None:
        run = parse_gtest(Completed(["tests"], 0, None, False, GTEST_OUTPUT.encode(), b"", 0.1))
        outcome = Outcome(B.BEHAVIOURS[2], gtest_failures(run, ["tests"], {}))
        text = broken_check(Verdict("FAIL", [outcome]), "verdict.txt")
        self.assertIn("The check itself is broken", text)
        self.assertIn("  OutputBuffering.RunWithoutInputWritesAtMostTwice: skipped, so not shown to hold: strace, "
                      "which counts the writes, was not found\n", text)


class NamedTestsExist(unittest.TestCase):
    # (filter, how the program ended: status, signal, timed out; the parts that match no test that ran)
    CASES = [
        ("OutputBuffering.*:Console/Pauses.*/Pipes", (1, None, False), []),
        ("Console/Pauses.Each/Terminal:Console/Pauses.Each/Renamed", (1, None, False),
         ["Console/Pauses.Each/Renamed"]),
        ("Console/Pauses.Each/Pipe", (1, None, False), ["Console/Pauses.Each/Pipe"]),  # no prefix match
        ("Console/Pauses.Each/Pipe?:Console?Pauses.*", (1, None, False), []),
        ("OutputBuffering.*:NoSuchSuite.*", (0, None, False), ["NoSuchSuite.*"]),
        ("Console/Pauses.*-Console/Pauses.Each/Terminal:NoSuchSuite.*", (1, None, False), []),  # left out
        # a program that crashed or hung never reached its later tests
        ("OutputBuffering.*:NoSuchSuite.*", (None, 11, False), []),
        ("OutputBuffering.*:NoSuchSuite.*", (None, 9, True), []),
    ]

    def test_every_part_of_a_filter_matches_a_test_that_ran(self) -> None:
        for gtest_filter, (status, sig, timed_out), unmatched in self.CASES:
            with self.subTest(gtest_filter=gtest_filter, status=status):
                run = parse_gtest(Completed(["tests"], status, sig, timed_out, GTEST_OUTPUT.encode(), b"", 0.1))
                self.assertEqual(unmatched_parts(gtest_filter, run), unmatched)

    def test_a_named_test_that_is_not_there_is_put_on_the_check(self) -> None:
        run = parse_gtest(Completed(["tests"], 1, None, False, GTEST_OUTPUT.encode(), b"", 0.1))
        behaviour = B.Behaviour("pauses", "", program_filters=("Console/Pauses.*:Console/Renamed.*",))
        outcome = Outcome(behaviour, unmatched_failures(behaviour, None, [run]))
        text = broken_check(Verdict("FAIL", [outcome]), "verdict.txt")
        self.assertIn("The check itself is broken: it names tests that are not there", text)
        self.assertIn("  pauses: no test matches Console/Renamed.*, one of the tests named for this behaviour\n",
                      text)


if __name__ == "__main__":
    unittest.main()
