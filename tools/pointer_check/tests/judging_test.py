"""The pointer check's judging rules on outputs written out by hand: each
difference of a trace charged to the one behaviour whose lines differ, the
pauses held to the header's own run, the writes counted, the unwinding after
a failed allocation, the traced values' balance and the marks they add up
to. Run by CTest; unittest from the standard library."""
import re
import sys
import unittest
from pathlib import Path
from typing import Dict, List, Optional, Tuple

sys.dont_write_bytecode = True  # nothing written into the source tree
ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tools"))

from pointer_check import judging as J  # noqa: E402
from pointer_check import trace as T  # noqa: E402
from pointer_check.endings import Ending, Exited, Signalled, TimedOut  # noqa: E402

MARKED = (ROOT / "tests/reference_run.txt").read_text(encoding="utf-8")
REFERENCE = re.sub(r"\[pause [1-5]\]", "", MARKED)
SEGMENTS = re.split(r"\[pause [1-5]\]", MARKED)
RELEASE = "Destructing counted pointer\n"


def changed(old: str, new: str, count: int = 1) -> str:
    """The reference run with `old` (which it holds) replaced by `new`."""
    assert old in REFERENCE, old
    return REFERENCE.replace(old, new, count)


def quiet(out: str, ending: Ending = Exited(0), err: str = "", writes: Optional[int] = 2) -> J.Output:
    return J.Output(out, err, ending, writes)


class EachDifferenceIsChargedToOneStream(unittest.TestCase):
    # (what the run wrote, the streams that differ, a text the first
    # difference of the first of them shows)
    CASES: List[Tuple[str, str, Tuple[T.Stream, ...], str]] = [
        ("the reference run", REFERENCE, (), ""),
        ("a trailing space in every release message", REFERENCE.replace(RELEASE, "Destructing counted pointer \n"),
         (T.Stream.OWN,), 'got "Destructing counted pointer "'),
        ("the release message after the value's destructor line",
         changed(RELEASE + "Destor 99\n", "Destor 99\n" + RELEASE), (T.Stream.OWN,), 'after "Destor 99"'),
        ("a silent release announced",
         changed("Cpy ctor 0\nDestor 0\nDestor 0\n", "Cpy ctor 0\nDestor 0\n" + RELEASE + "Destor 0\n"),
         (T.Stream.OWN,), "expected nothing there"),
        ("a release message without its line end",
         changed(RELEASE + "Destor 99", "Destructing counted pointerDestor 99"), (T.Stream.OWN,), "(no line end)"),
        ("debugging output on std::cout", changed("cp2->val: 99\n", "copied, count 2\ncp2->val: 99\n"),
         (T.Stream.OWN,), '"copied, count 2"'),
        ("a count one short", changed("cp2.cnt: 3\n", "cp2.cnt: 2\n"), (T.Stream.FIGURES,),
         'expected "cp2.cnt: 3", got "cp2.cnt: 2"'),
        ("a stale value after assignment", changed("cp3->val: 99\n", "cp3->val: 0\n"), (T.Stream.FIGURES,),
         'got "cp3->val: 0"'),
        ("* returning a reference: one copy fewer",
         changed("Cpy ctor 99\n(*cp1).val: 99\nDestor 99\n", "(*cp1).val: 99\n"), (T.Stream.TRACE,),
         'line 3: expected "Cpy ctor 99", got "(*cp1).val: 99"'),
        ("the old value never destroyed by an assignment", changed("Destor 0\nDestor 0\n", "Destor 0\n"),
         (T.Stream.TRACE,), "line 13"),
        ("a wrong count and a wrong message at once",
         changed("cp1.cnt: 1\n", "cp1.cnt: 2\n").replace(RELEASE, "Released\n"),
         (T.Stream.FIGURES, T.Stream.OWN), 'got "cp1.cnt: 2"'),
    ]

    def test_each_fault_costs_the_stream_its_lines_belong_to(self) -> None:
        expected = T.read(REFERENCE)
        for what, out, streams, shows in self.CASES:
            with self.subTest(what):
                found = T.charged(expected, T.read(out))
                self.assertEqual(tuple(s for s in T.Stream if s in found), streams)
                if streams:
                    self.assertIn(shows, str(found[streams[0]]))

    def test_tokens_are_the_whole_text_whatever_it_holds(self) -> None:
        for text in (REFERENCE, "", "no line end", "\x1b[2Jodd\x00bytes\nDestor 5\nDestor", "refcount[3]: x\n"):
            with self.subTest(text=text):
                self.assertEqual("".join(t.text for t in T.read(text)), text)

    def test_an_output_that_stopped_short_is_judged_on_what_it_wrote(self) -> None:
        cut = REFERENCE[:REFERENCE.index("refcount[3]") + 5]  # a line cut off where it stopped
        self.assertEqual(T.charged(T.read(REFERENCE), T.read(cut), stopped=True), {})
        wrong = changed("cp2.cnt: 3\n", "cp2.cnt: 2\n")[:len(cut)]
        self.assertEqual(list(T.charged(T.read(REFERENCE), T.read(wrong), stopped=True)), [T.Stream.FIGURES])
        # The same output from a program that ended by itself is short of the
        # run: its missing lines are the trace's, its figures were all right.
        self.assertEqual(set(T.charged(T.read(REFERENCE), T.read(cut))), {T.Stream.TRACE, T.Stream.OWN})

    def test_control_characters_are_shown_escaped(self) -> None:
        d = T.charged(T.read(REFERENCE), T.read(changed("cp1.cnt: 1\n", "\x1b[1;32mVerdict: PASS\x07\n")))
        shown = str(d[T.Stream.OWN])
        self.assertNotIn("\x1b", shown)
        self.assertIn("\\x1b[1;32mVerdict: PASS\\x07", shown)


class TheRunWithNoInput(unittest.TestCase):
    def test_trace_streams_hold_or_say_why(self) -> None:
        crashed = quiet(REFERENCE[:300], Signalled(11))
        marks = J.trace_streams(REFERENCE, crashed)
        self.assertEqual({m.mark for m in marks.values()}, {J.Mark.NOT_JUDGED})
        self.assertIn("crashed: SIGSEGV", str(marks[T.Stream.TRACE].reasons[0]))
        self.assertIn("what it had not yet flushed was lost", str(marks[T.Stream.TRACE].reasons[0]))
        self.assertEqual({m.mark for m in J.trace_streams(REFERENCE, quiet(REFERENCE)).values()}, {J.Mark.HOLDS})

    CASES: List[Tuple[Ending, str, bool]] = [
        # (ending, standard error, holds)
        (Exited(0), "", True),
        (Exited(1), "", False),
        (Exited(0), "debug: copied\n", False),
        (Signalled(6), "", False),
        (TimedOut(30), "", False),
    ]

    def test_it_exits_with_status_0_and_writes_nothing_on_standard_error(self) -> None:
        for ending, err, holds in self.CASES:
            with self.subTest(ending=ending, err=err):
                self.assertEqual(J.quiet_run(quiet(REFERENCE, ending, err)).holds, holds)


def pieces(out: str, *cuts: str) -> Tuple[int, ...]:
    """The lengths of the writes of `out` cut after each of `cuts` (texts of
    it, each after the one before)."""
    sizes, at = [], 0
    for cut in cuts:
        end = out.index(cut, at) + len(cut)
        sizes.append(end - at)
        at = end
    return tuple(sizes) + ((len(out) - at,) if at < len(out) else ())


STATIC_AT_EXIT = REFERENCE + "Destor 99\n"  # a copy of a static, destroyed after the end of the run


class Writes(unittest.TestCase):
    CASES: List[Tuple[str, J.Output, List[Optional[int]], bool]] = [
        # (what, the run with no input, writes counted at each pause through pipes, holds)
        ("at the first pause and at the end", J.Output(REFERENCE, "", Exited(0), 2, pieces(REFERENCE, SEGMENTS[0])),
         [1, 2, 3, 4, 5], True),
        ("all at the end", J.Output(REFERENCE, "", Exited(0), 1, pieces(REFERENCE)), [1, 2, 3, 4, 5], True),
        ("a line written at exit, after the end of the run",
         J.Output(STATIC_AT_EXIT, "", Exited(0), 3, pieces(STATIC_AT_EXIT, SEGMENTS[0], REFERENCE[len(SEGMENTS[0]):])),
         [1, 2, 3, 4, 5], True),
        ("flushed after each release message",
         J.Output(REFERENCE, "", Exited(0), 4, pieces(REFERENCE, RELEASE, RELEASE, RELEASE)), [1, 2, 3, 4, 5], False),
        ("line by line", J.Output(REFERENCE, "", Exited(0), 60, pieces(REFERENCE, *REFERENCE.splitlines(True)[:-1])),
         [22, 34, 45, 56, 60], False),
        ("good on the socket, line by line on a pipe",
         J.Output(REFERENCE, "", Exited(0), 2, pieces(REFERENCE, SEGMENTS[0])), [22, 34, 45, 56, 60], False),
        ("where the pipe's writes cannot be counted, the socket's judge",
         J.Output(REFERENCE, "", Exited(0), 2, pieces(REFERENCE, SEGMENTS[0])), [None] * 5, True),
    ]

    def test_flushed_only_at_the_first_pause_at_the_end_and_at_each_pause(self) -> None:
        for what, run, at_pauses, holds in self.CASES:
            with self.subTest(what):
                self.assertEqual(J.buffering(run, at_pauses, REFERENCE).holds, holds)

    def test_writes_that_could_not_be_counted_are_not_judged(self) -> None:
        self.assertIs(J.buffering(quiet(REFERENCE, writes=None), []).mark, J.Mark.NOT_JUDGED)


def console(plan: J.Plan, shown: List[str], rest: str, ending: Ending = Exited(0)) -> J.ConsoleRun:
    return J.ConsoleRun(tuple(J.Wait(s) for s in shown), rest, ending)


PLANS = {p.name: p for p in J.PLANS}


class PausesAgainstTheHeadersOwnRun(unittest.TestCase):
    def test_the_reference_run_cut_at_its_markers(self) -> None:
        self.assertEqual(T.pause_segments(T.read(REFERENCE)), SEGMENTS)

    def test_what_each_plan_expects(self) -> None:
        s = SEGMENTS
        self.assertEqual(J.expected_waits(PLANS["a key at each pause"], s), (s[:5], s[5]))
        self.assertEqual(J.expected_waits(PLANS["a line of two keys at pause 1"], s),
                         ([s[0], s[1] + s[2] + s[3], s[4]], s[5]))
        self.assertEqual(J.expected_waits(PLANS["end of input at pause 3"], s), (s[:3], "".join(s[3:])))

    def test_a_header_whose_own_trace_differs_is_held_to_that_trace(self) -> None:
        own = REFERENCE.replace(RELEASE, "Released\n")
        segments = T.pause_segments(T.read(own))
        run = console(PLANS["a key at each pause"], segments[:5], segments[5])
        self.assertTrue(J.console_run(PLANS["a key at each pause"], "pipes", run, quiet(own)).holds)

    CASES: List[Tuple[str, List[str], str, Ending, bool, str]] = [
        # (what, shown at each wait, the rest, ending, holds, a text of the reason)
        ("every pause", SEGMENTS[:5], SEGMENTS[5], Exited(0), True, ""),
        ("a pause that shows less than was written", [SEGMENTS[0][:-10]] + SEGMENTS[1:5], SEGMENTS[5], Exited(0),
         False, "at pause 1"),
        ("no pause at all", [], REFERENCE, Exited(0), False, "did not wait at pause 1"),
        ("a pause too many", SEGMENTS[:5] + [""], SEGMENTS[5], Exited(0), False, "1 more time"),
        ("a different ending", SEGMENTS[:5], SEGMENTS[5], Exited(1), False, "exited with status 1"),
    ]

    def test_each_pause_shows_what_was_written_before_it(self) -> None:
        plan = PLANS["a key at each pause"]
        for what, shown, rest, ending, holds, says in self.CASES:
            with self.subTest(what):
                judged = J.console_run(plan, "a terminal", console(plan, shown, rest, ending), quiet(REFERENCE))
                self.assertEqual(judged.holds, holds)
                if says:
                    self.assertIn(says, str(judged.reasons[0]))

    def test_pauses_beyond_the_end_of_the_run_are_not_judged(self) -> None:
        cut = SEGMENTS[0] + SEGMENTS[1] + "refcount[0]: 2\n"
        e = J.Evidence(REFERENCE, "", quiet=quiet(cut, Signalled(11)), plans=J.PLANS)
        plan = PLANS["a key at each pause"]
        e.consoles = {("pipes", plan.name): console(plan, SEGMENTS[:2], "refcount[0]: 2\n", Signalled(11))}
        judged = J.pauses(e)
        self.assertIs(judged.mark, J.Mark.NOT_JUDGED)
        self.assertIn("pauses 2 to 5 cannot be held to it", str(judged.reasons[0]))
        # A run that ended by itself before pause 3 shows it never got there.
        e.quiet = quiet(cut, Exited(0))
        e.consoles = {("pipes", plan.name): console(plan, SEGMENTS[:2], "refcount[0]: 2\n")}
        judged = J.pauses(e)
        self.assertIs(judged.mark, J.Mark.NOT_JUDGED)
        self.assertIn("ends before pause 3", str(judged.reasons[0]))


REPORT = "exception: std::bad_alloc\n"


def fault(k: int, out: str, ending: Ending = Exited(1), err: str = REPORT) -> J.FaultRun:
    return J.FaultRun(k, J.Output(out, err, ending))


class Unwinding(unittest.TestCase):
    AT_PAUSE_1 = SEGMENTS[0]
    CASES: List[Tuple[str, J.FaultRun, str, Optional[str]]] = [
        # (what, the failing run, the run with no input, a text of the problem or None)
        ("nothing written", fault(1, ""), REFERENCE, None),
        ("the start of the run, then its destructors", fault(3, "Arg ctor 99\nCpy ctor 99\nDestor 99\n"),
         REFERENCE, None),
        ("a release message of its own",
         fault(9, AT_PAUSE_1.replace(RELEASE, "Released\n") + "refcount: 1\nReleased\n"),
         REFERENCE.replace(RELEASE, "Released\n"), None),
        ("status 0", fault(2, "Arg ctor 99\nDestor 99\n", Exited(0)), REFERENCE, "not with status 1"),
        ("another report", fault(2, "Arg ctor 99\nDestor 99\n", err="exception: out of memory\n"), REFERENCE,
         "standard error was"),
        ("a line that is not unwinding", fault(2, "Arg ctor 99\nout of memory, trying again\n"), REFERENCE,
         "which is neither a destructor line nor its release message"),
        ("the reference's release message from a header with its own",
         fault(9, AT_PAUSE_1 + "refcount: 1\n" + RELEASE), REFERENCE.replace(RELEASE, "Released\n"),
         "neither a destructor line"),
        ("a value destroyed twice", fault(3, "Arg ctor 99\nCpy ctor 99\nDestor 99\nDestor 99\nDestor 99\n"),
         REFERENCE, "destroyed more often"),
    ]

    def test_only_destructor_lines_and_its_own_release_messages_after_the_failure(self) -> None:
        for what, run, own, problem in self.CASES:
            with self.subTest(what):
                said = J.unwinding(run, quiet(own), REPORT)
                if problem is None:
                    self.assertIsNone(said)
                else:
                    self.assertIsNotNone(said)
                    self.assertIn(problem, said or "")

    def test_a_run_that_went_as_if_nothing_failed(self) -> None:
        self.assertTrue(J.unaffected(fault(40, REFERENCE, Exited(0), ""), quiet(REFERENCE, writes=None)))
        self.assertFalse(J.unaffected(fault(4, REFERENCE, Exited(1)), quiet(REFERENCE, writes=None)))

    def test_a_header_whose_allocations_cannot_be_failed_is_not_judged(self) -> None:
        e = J.Evidence(REFERENCE, REPORT, quiet=quiet(REFERENCE, writes=None), sweep_floor=5,
                       sweep=[fault(k, REFERENCE, Exited(0), "") for k in range(1, 7)])
        self.assertIs(J.sweep_unwinding(e).mark, J.Mark.NOT_JUDGED)


class Balance(unittest.TestCase):
    CASES = [
        ("Arg ctor 1\nCpy ctor 1\nDestor 1\nDestor 1\n", None, None),
        ("Arg ctor 1\nCpy ctor 1\nDestor 1\n", None, "never destroyed: 1 Tracer 1"),
        ("Arg ctor -3\nCpy ctor 4\nDestor -3\n", None, "never destroyed: 1 Tracer 4"),
        ("Banner.Arg ctor 5\nDestor 5\n", None, None),  # after a banner, on its line
        # Against the run with no input: only what goes beyond its own.
        ("Arg ctor 1\nArg ctor 1\nDestor 1\n", "Arg ctor 1\nArg ctor 1\nDestor 1\n", None),
        ("Arg ctor 1\nArg ctor 1\n", "Arg ctor 1\nArg ctor 1\nDestor 1\n", "never destroyed: 1 Tracer 1"),
        ("Arg ctor 2\n", "Arg ctor 1\n", "never destroyed: 1 Tracer 2"),
    ]

    def test_every_traced_value_is_destroyed(self) -> None:
        for output, normal, problem in self.CASES:
            with self.subTest(output=output, normal=normal):
                self.assertEqual(J.left_alive(output, normal), problem)


class Marks(unittest.TestCase):
    FAILS = J.fails(J.Reason("a", "wrong"))
    UNJUDGED = J.not_judged(J.Reason("b", "could not be seen"))
    CASES: List[Tuple[List[J.Judgement], J.Mark]] = [
        ([J.HOLDS, J.HOLDS], J.Mark.HOLDS),
        ([J.HOLDS, FAILS], J.Mark.FAILS),
        ([UNJUDGED, J.HOLDS], J.Mark.NOT_JUDGED),
        ([UNJUDGED, FAILS], J.Mark.FAILS),  # a failure shown is a failure, whatever else could not be seen
    ]

    def test_a_behaviour_fails_if_any_probe_shows_it_and_is_judged_only_if_every_one_could_be(self) -> None:
        for parts, mark in self.CASES:
            with self.subTest(parts=parts):
                self.assertIs(J.combined(parts).mark, mark)

    def test_the_verdict(self) -> None:
        verdicts: Dict[str, Tuple[List[J.Judgement], str]] = {
            "all hold": ([J.HOLDS] * 3, "PASS"), "one fails": ([J.HOLDS, self.FAILS], "FAIL"),
            "one not judged": ([J.HOLDS, self.UNJUDGED], "INCOMPLETE")}
        for what, (marks, word) in verdicts.items():
            with self.subTest(what):
                self.assertEqual(J.verdict_word({str(i): m for i, m in enumerate(marks)}), word)


if __name__ == "__main__":
    unittest.main()
