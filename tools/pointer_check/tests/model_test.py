"""The check's model of a counted pointer on outputs of the driver written
out by hand: what a correct pointer shows for each kind of operation, and
for each fault which streams of evidence differ and which do not; the
scripts it writes; the interface's notes and the memory growth verdict.
Run by CTest; unittest from the standard library."""
import sys
import unittest
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from pointer_check import model  # noqa: E402
from pointer_check.model import Group, Kind, Script, Shape, Stream, Verdict, Why  # noqa: E402

MAIN = Script.parse(Group.MAIN, """make 0 5
copy 1 0
count 0
arrow 1
star 1
assign 1 1
make 2 6
assign 0 1
assign 1 2
arrow 1
count 0
count 2
make 3 7
assign 3 2
drop 0
drop 1
count 2
drop 2
end
""")
# What a correct pointer's run writes for MAIN: the driver's markers and
# observations, Tracer's lines and the pointer's release messages.
MAIN_OUT = (
    "@@ 0\nArg ctor 5\nCpy ctor 5\nDestor 5\n"  # construction: one copy, the argument destroyed after it
    "@@ 1\n"  # a copy writes nothing
    "@@ 2\n= count 0 2\n"
    "@@ 3\n= arrow 1 5\n"  # -> copies nothing
    "@@ 4\nCpy ctor 5\n= star 1 5\nDestor 5\n"  # * copies for the expression
    "@@ 5\n"  # self-assignment
    "@@ 6\nArg ctor 6\nCpy ctor 6\nDestor 6\n"
    "@@ 7\n"  # between holders of one value
    "@@ 8\n"  # over a value that p0 still holds
    "@@ 9\n= arrow 1 6\n"
    "@@ 10\n= count 0 1\n"
    "@@ 11\n= count 2 2\n"
    "@@ 12\nArg ctor 7\nCpy ctor 7\nDestor 7\n"
    "@@ 13\nDestor 7\n"  # over the last holder of 7: released silently
    "@@ 14\nDestructing counted pointer\nDestor 5\n"  # the last holder of 5 goes
    "@@ 15\n"  # 6 keeps two holders
    "@@ 16\n= count 2 2\n"
    "@@ 17\n"
    "@@ 18\nDestructing counted pointer\nDestor 6\n"
    "@@ end\n")

FAILURE = Script.parse(Group.FAILURE, "make 0 5\nfail 1 6\nfail 2 7\nfail 3 8\nrefuse\nfail 2 9\nend\n")
H = "= holders 1 - - - - - - -\n"


def failing(v: int, copy: bool, made: bool = False) -> str:
    """A failing construction of Tracer v as a correct pointer shows it."""
    if made:
        return f"{H}Arg ctor {v}\nCpy ctor {v}\n= made\nDestructing counted pointer\nDestor {v}\n{H}Destor {v}\n"
    return f"{H}Arg ctor {v}\n" + (f"Cpy ctor {v}\nDestor {v}\n" if copy else "") + \
        f"= threw bad_alloc\n{H}Destor {v}\n"


# A construction that catches the failure of its allocation, says so on
# std::cout, and tries again.
SWALLOWED = failing(6, False, made=True).replace(f"{H}Arg ctor 6\n", f"{H}Arg ctor 6\nout of memory\n").replace(
    "= made\n", "= made after a failed allocation\n")
REFUSED = f"{H}= threw the value's own exception\n= refusing alive 1\n{H}"


def failure_out(second: str, third: str, last: str) -> str:
    """FAILURE's output, with what its three middle constructions show."""
    return ("@@ 0\nArg ctor 5\nCpy ctor 5\nDestor 5\n"
            f"@@ 1\n{failing(6, copy=False)}@@ 2\n{second}@@ 3\n{third}@@ 4\n{REFUSED}"
            f"@@ 5\n{last}@@ 6\nDestructing counted pointer\nDestor 5\n@@ end\n")


# Value first, then its count (this project's); the count first; one block.
FAILURE_OUT = failure_out(failing(7, copy=True), failing(8, False, made=True), failing(9, copy=True))
COUNT_FIRST_OUT = failure_out(failing(7, copy=False), failing(8, False, made=True), failing(9, copy=False))
ONE_BLOCK_OUT = failure_out(failing(7, False, made=True), failing(8, False, made=True), failing(9, False, made=True))

SOURCE = Script.parse(Group.ALIASED_SOURCE, "source 11 12\n")
SOURCE_OUT = ("@@ 0\n= alive 11 1 12 1\n= head 12 count 1 next 0\n= alive 11 0 12 1\nDestructing counted pointer\n"
              "= alive 11 0 12 0\n@@ end\n")
TARGET = Script.parse(Group.ALIASED_TARGET, "target 21 22 23\n")
TARGET_OUT = ("@@ 0\n= alive 21 1 22 1 23 1\n= target 23 second 1 third 2\n= alive 21 0 22 1 23 1\n"
              "Destructing counted pointer\nDestructing counted pointer\n= alive 21 0 22 0 23 0\n@@ end\n")

L, R, C, B = Stream.LIFECYCLE, Stream.RELEASE, Stream.COUNTS, Stream.BALANCE


def edited(text: str, *changes: Tuple[str, str]) -> str:
    for old, new in changes:
        assert text.count(old) == 1, old
        text = text.replace(old, new)
    return text


def verdicts(c: model.Comparison) -> Dict[Stream, Verdict]:
    return {r.stream: r.verdict for r in c.results}


class CorrectOutputs(unittest.TestCase):
    # (script, output, the shape a failing construction shows)
    CASES: List[Tuple[Script, str, Optional[Shape]]] = [
        (MAIN, MAIN_OUT, None),
        (FAILURE, FAILURE_OUT, Shape(2, 1)),
        (FAILURE, COUNT_FIRST_OUT, Shape(2, 2)),
        (FAILURE, ONE_BLOCK_OUT, Shape(1, 1)),
        (SOURCE, SOURCE_OUT, None),
        (TARGET, TARGET_OUT, None),
    ]

    def test_every_stream_holds(self) -> None:
        for s, out, shape in self.CASES:
            with self.subTest(group=s.group.value, shape=shape):
                c = model.compare(s, out.encode(), ended_normally=True)
                self.assertEqual([r.stream for r in c.results], list(s.streams))
                self.assertEqual(set(verdicts(c).values()), {Verdict.HOLDS}, c)
                self.assertIsNone(c.stop)
                self.assertEqual(c.shape, shape)

    def test_the_model_expects_what_was_written_out_for_a_correct_pointer(self) -> None:
        for s, out in ((MAIN, MAIN_OUT), (FAILURE, FAILURE_OUT), (SOURCE, SOURCE_OUT), (TARGET, TARGET_OUT)):
            with self.subTest(group=s.group.value):
                written = "".join(f"@@ {e.index}\n" + "".join(e.lines) for e in model.expected(s)) + "@@ end\n"
                self.assertEqual(written, out)


class FaultsInTheMainScript(unittest.TestCase):
    # (fault, output, streams that differ: the others hold; the operation of the first difference)
    CASES: List[Tuple[str, str, Sequence[Stream], int]] = [
        ("release message with a trailing space",
         edited(MAIN_OUT, ("pointer\nDestor 5", "pointer \nDestor 5")), [R], 14),
        ("release at 2 -> 1 instead of 1 -> 0",
         edited(MAIN_OUT, ("@@ 14\nDestructing counted pointer\n", "@@ 14\n"),
                ("@@ 17\n@@ 18\nDestructing counted pointer\n", "@@ 17\nDestructing counted pointer\n@@ 18\n")),
         [R], 14),
        ("release after the value's own destructor line",
         edited(MAIN_OUT, ("Destructing counted pointer\nDestor 5\n", "Destor 5\nDestructing counted pointer\n")),
         [R], 14),
        ("an assignment that announces the release",
         edited(MAIN_OUT, ("@@ 13\nDestor 7\n", "@@ 13\nDestructing counted pointer\nDestor 7\n")), [R], 13),
        ("a release message with no line end",
         edited(MAIN_OUT, ("pointer\nDestor 5\n", "pointerDestor 5\n")), [R], 14),
        ("a stale value after assignment over a shared holder",
         edited(MAIN_OUT, ("= arrow 1 6", "= arrow 1 5")), [C], 9),
        ("a count one short", edited(MAIN_OUT, ("= count 0 2", "= count 0 1")), [C], 2),
        ("* copies nothing", edited(MAIN_OUT, ("Cpy ctor 5\n= star 1 5\nDestor 5\n", "= star 1 5\n")), [L], 4),
        ("a construction copies twice",
         edited(MAIN_OUT, ("Cpy ctor 6\nDestor 6\n", "Cpy ctor 6\nCpy ctor 6\nDestor 6\nDestor 6\n")), [L], 6),
        ("-> copies", edited(MAIN_OUT, ("@@ 3\n", "@@ 3\nCpy ctor 5\nDestor 5\n")), [L], 3),
        ("a value never destroyed",
         edited(MAIN_OUT, ("pointer\nDestor 6\n", "pointer\n")), [L, B], 18),
        ("a value destroyed twice",
         edited(MAIN_OUT, ("pointer\nDestor 5\n", "pointer\nDestor 5\nDestor 5\n")), [L], 14),
        ("a value destroyed while a holder remains",
         edited(MAIN_OUT, ("@@ 15\n", "@@ 15\nDestructing counted pointer\nDestor 6\n"),
                ("@@ 18\nDestructing counted pointer\nDestor 6\n", "@@ 18\n")), [L, R], 15),
        ("the pointer imitates an observation of the driver's",
         edited(MAIN_OUT, ("@@ 14\n", "@@ 14\n= count 0 2\n")), [C], 14),
        ("the pointer writes a marker",
         edited(MAIN_OUT, ("@@ 14\n", "@@ 14\n@@ 15\n")), [L, R, C], 14),
        ("the pointer writes before the first operation", "debug\n" + MAIN_OUT, [R], 0),
        ("the pointer writes after the last operation", MAIN_OUT + "bye\n", [R], 18),
    ]

    def test_each_fault_differs_in_its_own_streams_and_no_other(self) -> None:
        for fault, out, differ, at in self.CASES:
            with self.subTest(fault=fault):
                c = model.compare(MAIN, out.encode(), ended_normally=True)
                self.assertEqual(verdicts(c), {s: Verdict.DIFFERS if s in differ else Verdict.HOLDS
                                               for s in MAIN.streams})
                first = c.result(differ[0]).difference
                assert first is not None
                self.assertEqual((first.index, first.statement), (at, MAIN.ops[at].statement()))
                self.assertTrue(1 <= len(first.expected) <= 2 and 1 <= len(first.got) <= 2, first)

    def test_a_difference_shows_the_lines_as_written(self) -> None:
        c = model.compare(MAIN, edited(MAIN_OUT, ("pointer\nDestor 5", "pointer \nDestor 5")).encode(), True)
        self.assertEqual(c.result(R).difference,
                         model.Difference(14, "}  // the end of p0's scope",
                                          ('"Destructing counted pointer"', '"Destor 5"'),
                                          ('"Destructing counted pointer "', '"Destor 5"')))
        c = model.compare(MAIN, edited(MAIN_OUT, ("@@ 13\nDestor 7\n", "@@ 13\n")).encode(), True)
        self.assertEqual(c.result(L).difference,
                         model.Difference(13, "p3 = p2;", ('"Destor 7"',), (model.NOTHING,)))


class OutputThatStops(unittest.TestCase):
    CUT_AT_9 = MAIN_OUT[:MAIN_OUT.index("@@ 10\n")]
    CUT_IN_14 = MAIN_OUT[:MAIN_OUT.index("@@ 14\n")] + "@@ 14\nDestor 5\n"
    # (case, output, ended normally, the operation running (None: all done),
    # the streams that differ: the others are not judged, or hold when the
    # output is whole)
    CASES: List[Tuple[str, str, bool, Optional[int], Sequence[Stream]]] = [
        ("a crash at an operation", CUT_AT_9, False, 9, []),
        ("a crash after a difference",
         edited(MAIN_OUT, ("= count 0 2", "= count 0 1"))[:MAIN_OUT.index("@@ 10\n")], False, 9, [C]),
        ("a crash in an operation that had already gone wrong", CUT_IN_14, False, 14, [R]),
        ("an operation cut short where it was right so far",
         MAIN_OUT[:MAIN_OUT.index("@@ 14\n")] + "@@ 14\nDestructing counted pointer\n", False, 14, []),
        ("an exit with status 0 before the end", CUT_AT_9, True, 9, []),
        ("nothing written", "", False, None, []),
        ("a crash after the last operation", MAIN_OUT, False, None, []),
    ]

    def test_a_stream_is_judged_up_to_where_the_output_stopped(self) -> None:
        for case, out, ended, running, differ in self.CASES:
            with self.subTest(case=case):
                c = model.compare(MAIN, out.encode(), ended_normally=ended)
                whole = out == MAIN_OUT
                self.assertEqual(verdicts(c), {s: Verdict.DIFFERS if s in differ else
                                               Verdict.HOLDS if whole else Verdict.NOT_JUDGED for s in MAIN.streams})
                assert c.stop is not None
                self.assertEqual((c.stop.index, c.stop.ended_normally), (running, ended))
                if running is not None:
                    self.assertEqual(c.stop.statement, MAIN.ops[running].statement())
                for r in c.results:
                    if r.verdict is Verdict.NOT_JUDGED:
                        self.assertEqual((r.why, r.at), (Why.OUTPUT_STOPPED, running))


# Allocations that the check cannot fail: every construction is made.
UNSEEN_OUT = edited(ONE_BLOCK_OUT, ("@@ 1\n" + failing(6, copy=False), "@@ 1\n" + failing(6, False, made=True)))


class FaultsInFailingConstructions(unittest.TestCase):
    # (fault, output, differs, the operation of the difference)
    CASES: List[Tuple[str, str, bool, Optional[int]]] = [
        ("bad_alloc swallowed and tried again",
         edited(FAILURE_OUT, ("@@ 1\n" + failing(6, copy=False), "@@ 1\n" + SWALLOWED)), True, 1),
        ("bad_alloc swallowed silently",
         edited(FAILURE_OUT, ("@@ 1\n" + failing(6, copy=False), "@@ 1\n" + SWALLOWED.replace("out of memory\n", ""))),
         True, 1),
        ("allocations the check cannot fail, and a throwing copy's exception swallowed",
         edited(UNSEEN_OUT, ("= threw the value's own exception\n", "= made\n")), True, 4),
        ("another exception thrown",
         edited(FAILURE_OUT, ("Destor 7\n= threw bad_alloc", "Destor 7\n= threw exception counted_ptr: no memory")),
         True, 2),
        ("a non-standard exception thrown",
         edited(FAILURE_OUT, ("Arg ctor 6\n= threw bad_alloc", "Arg ctor 6\n= threw something else")), True, 1),
        # The balance's, not the failure's: a leak (FailingConstructionsLeaks).
        ("the copy made is left behind",
         edited(FAILURE_OUT, ("Cpy ctor 7\nDestor 7\n= threw", "Cpy ctor 7\n= threw")), False, None),
        ("a holder changed", edited(FAILURE_OUT, (f"Destor 7\n= threw bad_alloc\n{H}",
                                                  "Destor 7\n= threw bad_alloc\n= holders 2 - - - - - - -\n")),
         True, 2),
        ("a release announced", edited(FAILURE_OUT, ("Arg ctor 6\n", "Arg ctor 6\nDestructing counted pointer\n")),
         True, 1),
        ("the throwing copy's exception swallowed",
         edited(FAILURE_OUT, ("= threw the value's own exception\n", "= made\n")), True, 4),
        # Each way handles its failure as it should; which allocation holds
        # the value is not this stream's to judge.
        ("value first, then count first: the same header allocates two ways",
         edited(FAILURE_OUT, ("@@ 5\n" + failing(9, copy=True), "@@ 5\n" + failing(9, copy=False))), False, None),
        ("one block at K = 2, two at K = 3",
         edited(ONE_BLOCK_OUT, ("@@ 3\n" + failing(8, False, made=True), "@@ 3\n" + failing(8, copy=True))), True, 3),
        ("a construction that fails at K = 1 without a copy, the copy destroyed at K = 2", FAILURE_OUT, False, None),
    ]

    def test_a_failing_construction_propagates_bad_alloc_and_leaves_everything_as_it_was(self) -> None:
        for fault, out, differs, at in self.CASES:
            with self.subTest(fault=fault):
                r = model.compare(FAILURE, out.encode(), ended_normally=True).result(Stream.FAILURE)
                self.assertEqual(r.verdict, Verdict.DIFFERS if differs else Verdict.HOLDS, r)
                self.assertEqual(r.difference.index if r.difference else None, at)

    def test_a_copy_left_behind_is_a_leak_of_the_balance(self) -> None:
        out = edited(FAILURE_OUT, ("Cpy ctor 7\nDestor 7\n= threw", "Cpy ctor 7\n= threw"))
        c = model.compare(FAILURE, out.encode(), ended_normally=True)
        self.assertEqual((c.result(Stream.FAILURE).verdict, c.result(Stream.BALANCE).verdict),
                         (Verdict.HOLDS, Verdict.DIFFERS))

    def test_allocations_that_the_check_cannot_fail_leave_them_not_judged(self) -> None:
        r = model.compare(FAILURE, UNSEEN_OUT.encode(), ended_normally=True).result(Stream.FAILURE)
        self.assertEqual((r.verdict, r.why), (Verdict.NOT_JUDGED, Why.ALLOCATIONS_UNSEEN))


class AliasedScenarios(unittest.TestCase):
    # (case, script, output, verdict, why not judged)
    CASES: List[Tuple[str, Script, str, Verdict, Optional[Why]]] = [
        ("the source dies with the old value", SOURCE,
         edited(SOURCE_OUT, ("= head 12 count 1 next 0\n= alive 11 0 12 1\n",
                             "= head 12 count 1 next 0\n= alive 11 0 12 0\n")), Verdict.DIFFERS, None),
        ("the head holds a stale node", SOURCE, edited(SOURCE_OUT, ("= head 12", "= head 11")), Verdict.DIFFERS, None),
        ("the old value kept alive still holds the source (a leak, not this stream's)", SOURCE,
         edited(SOURCE_OUT, ("= head 12 count 1 next 0\n= alive 11 0 12 1\n",
                             "= head 12 count 2 next 0\n= alive 11 1 12 1\n")), Verdict.HOLDS, None),
        ("the source not set up", SOURCE, edited(SOURCE_OUT, ("= alive 11 1 12 1\n", "= alive 11 1 12 0\n")),
         Verdict.NOT_JUDGED, Why.SETUP_FAILED),
        ("the assignment made by the destructor is overwritten", TARGET,
         edited(TARGET_OUT, ("= target 23 second 1 third 2", "= target 22 second 2 third 1")),
         Verdict.DIFFERS, None),
        ("the old value never destroyed, so its hook never ran", TARGET,
         edited(TARGET_OUT, ("= target 23 second 1 third 2\n= alive 21 0",
                             "= target 22 second 2 third 1\n= alive 21 1")), Verdict.NOT_JUDGED, Why.OLD_VALUE_KEPT),
        ("a crash in the assignment", TARGET, TARGET_OUT[:TARGET_OUT.index("= target")], Verdict.NOT_JUDGED,
         Why.OUTPUT_STOPPED),
    ]

    def test_the_assignment_leaves_the_right_value_held_and_alive(self) -> None:
        for case, s, out, verdict, why in self.CASES:
            with self.subTest(case=case):
                r = model.compare(s, out.encode(), ended_normally=why is not Why.OUTPUT_STOPPED).result(Stream.ALIASED)
                self.assertEqual((r.verdict, r.why), (verdict, why), r)

    def test_merged_a_difference_comes_before_not_judged_and_that_before_holds(self) -> None:
        holds = model.compare(SOURCE, SOURCE_OUT.encode(), True)
        stopped = model.compare(TARGET, TARGET_OUT[:20].encode(), False)
        differs = model.compare(TARGET, edited(TARGET_OUT, ("= target 23", "= target 22")).encode(), True)
        for comparisons, verdict in (([holds], Verdict.HOLDS), ([holds, stopped], Verdict.NOT_JUDGED),
                                     ([stopped, differs, holds], Verdict.DIFFERS)):
            with self.subTest(verdict=verdict.value):
                self.assertEqual([r.verdict for r in model.merge(comparisons)], [verdict])


class Scripts(unittest.TestCase):
    SEEDS = range(50)

    def test_a_main_script_has_every_operation_and_every_kind_of_assignment(self) -> None:
        for seed in self.SEEDS:
            with self.subTest(seed=seed):
                s = model.script(seed)
                self.assertGreaterEqual(len(s.ops), model.MAIN_LENGTH)
                self.assertEqual(s.ops[-1].kind, Kind.END)
                self.assertEqual(Script.parse(s.group, s.text()).ops, s.ops)
                holders = model._Holders()
                kinds: Dict[str, int] = {}
                made: List[int] = []
                for op in s.ops:
                    kind = op.kind.value
                    if op.kind is Kind.ASSIGN:
                        d, r = op.args
                        kind = "self" if d == r else "same value" if holders.slots[d] == holders.slots[r] else \
                            "over the last holder" if holders.holders[holders.value(d)] == 1 else "over a shared value"
                    if op.kind is Kind.MAKE:
                        made.append(op.args[1])
                    kinds[kind] = kinds.get(kind, 0) + 1
                    holders.apply(op)  # asserts that every slot it names is in the state it needs
                for kind in ("make", "copy", "drop", "count", "arrow", "star", "self", "same value",
                             "over the last holder", "over a shared value"):
                    self.assertGreaterEqual(kinds.get(kind, 0), 4, kind)
                self.assertEqual(len(made), len(set(made)), "each value made once")
                self.assertEqual(holders.held(), [])

    def test_a_failure_script_fails_each_of_the_first_three_allocations_and_copies_that_throw(self) -> None:
        for seed in self.SEEDS:
            with self.subTest(seed=seed):
                s = model.script(seed, Group.FAILURE)
                ks = [op.args[0] for op in s.ops if op.kind is Kind.FAIL]
                self.assertEqual(sorted(ks), [1] * 4 + [2] * 4 + [3] * 4)
                self.assertEqual(sum(op.kind is Kind.REFUSE for op in s.ops), 4)
                self.assertNotIn(Kind.COPY, [op.kind for op in s.ops], "no copy for a copy's fault to spoil")

    def test_each_scenario_has_a_script_of_its_own_with_fresh_ids(self) -> None:
        for group, kind in ((Group.ALIASED_SOURCE, Kind.SOURCE), (Group.ALIASED_TARGET, Kind.TARGET)):
            s = model.script(7, group)
            self.assertEqual({op.kind for op in s.ops}, {kind})
            ids = [i for op in s.ops for i in op.args]
            self.assertEqual(len(ids), len(set(ids)))
        self.assertEqual([s.group for s in model.scripts(7)], list(model.SCRIPTED_GROUPS))
        self.assertNotEqual(model.script(7).text(), model.script(8).text())
        self.assertEqual(model.script(7).text(), model.script(7).text())

    def test_a_growth_script_is_one_operation(self) -> None:
        self.assertEqual(model.growth_script(model.Pattern.FAIL_SECOND, 1000).text(), "grow fail_second 1000\n")


class InterfaceNotes(unittest.TestCase):
    PROJECT = "".join(f"= interface {n} {v}\n" for n, v in model.PROJECT_INTERFACE)
    CASES = [
        (PROJECT, []),
        (PROJECT.replace("copy_noexcept yes", "copy_noexcept no"), ["the copy constructor is not noexcept"]),
        (PROJECT.replace("count_type int", "count_type unsigned_long"), ["count() returns unsigned long, not int"]),
        (PROJECT.replace("star copy", "star reference"),
         ["operator* does not return a copy of the value (this project's returns T by value)"]),
        (PROJECT.replace("move shares", "move hands_over"),
         ["moving a holder hands its value over instead of sharing it (this project's pointer has no move "
          "operations)"]),
        (PROJECT.replace("default_constructor no", "default_constructor yes") + "Destructing counted pointer\n",
         ["has a default constructor (this project's holder always has a value)"]),
    ]

    def test_a_note_for_each_difference_from_this_projects_pointer(self) -> None:
        for out, notes in self.CASES:
            with self.subTest(notes=notes):
                self.assertEqual([n.text for n in model.interface_notes(("@@ 0\n" + out).encode())], notes)


class MemoryGrowth(unittest.TestCase):
    # (peak KiB with few repetitions, with many, their numbers, verdict)
    CASES = [
        (3400, 3520, 1000, 200_000, Verdict.HOLDS),
        (3400, 3300, 1000, 200_000, Verdict.HOLDS),
        (3400, 9700, 1000, 200_000, Verdict.DIFFERS),
        (3400, 3400 + model.GROWTH_THRESHOLD_KIB + 1, 1000, 200_000, Verdict.DIFFERS),
        (3400, 3400 + model.GROWTH_THRESHOLD_KIB, 1000, 200_000, Verdict.HOLDS),
        (3400, 9700, 1000, 2000, Verdict.NOT_JUDGED),  # too few to tell a leak of the smallest block
        # the check's own numbers: the largest growth of a correct pointer measured, the smallest leak's
        (3300, 3520, model.GROWTH_SMALL, model.GROWTH_LARGE, Verdict.HOLDS),
        (3300, 4432, model.GROWTH_SMALL, model.GROWTH_LARGE, Verdict.DIFFERS),
    ]

    def test_a_peak_that_grows_with_the_repetitions_is_a_leak(self) -> None:
        for small, large, n_small, n_large, verdict in self.CASES:
            with self.subTest(small=small, large=large, n_large=n_large):
                self.assertEqual(model.judge_growth(small, large, n_small, n_large).verdict, verdict)


class Shown(unittest.TestCase):
    CASES = [
        ("Destor 5\n", '"Destor 5"'),
        ("Destructing counted pointer ", '"Destructing counted pointer " (no line end)'),
        ("a\tb\x1b\"\\\n", '"a\\tb\\x1b\\"\\\\"'),
        ("x" * 150 + "\n", '"' + "x" * model.SHOWN_CHARACTERS + '"... (150 characters in all)'),
    ]

    def test_a_line_is_quoted_escaped_and_cut(self) -> None:
        for text, shown in self.CASES:
            with self.subTest(text=text):
                self.assertEqual(model.shown(text), shown)


if __name__ == "__main__":
    unittest.main()
