"""The check's model of a counted pointer against real pointers, through the
operation-script driver built with each (tools/pointer_check/tests/driver):
this project's header on many seeds, headers of the corpus each judged in
the streams its fault breaks, memory growth measured by the kernel, and the
demonstration's allocations failed from descriptor 3. unittest from the
standard library.

  driver_test.py DRIVERS_JSON [TEST...]   DRIVERS_JSON: that build's drivers.json
"""
import enum
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True
sys.path.insert(0, str(HERE.parents[1]))
sys.path.insert(0, str(HERE))

from driver_runs import Drivers, become_subreaper, peak_rss_kib, run  # noqa: E402
from pointer_check import model  # noqa: E402
from pointer_check.model import Pattern, Stream, Verdict  # noqa: E402

DRIVERS = Drivers.read(Path(sys.argv.pop(1))) if len(sys.argv) > 1 else None
TIME_LIMIT = 30.0  # seconds for one run of a driver; a correct one takes a few milliseconds


def judged(driver: str, seeds: Sequence[int]) -> Tuple[Dict[Stream, model.StreamResult], List[str]]:
    """Each stream's result over every script of every seed (the first
    difference, else the first not judged), and the interface's notes."""
    comparisons: List[model.Comparison] = []
    notes: List[str] = []
    for seed in seeds:
        for s in model.scripts(seed):
            out, _, status = run([driver], s.text().encode(), TIME_LIMIT)
            comparisons.append(model.compare(s, out, ended_normally=status == 0))
            if s.group is model.Group.INTERFACE:
                notes = [n.text for n in model.interface_notes(out)]
    return {r.stream: r for r in model.merge(comparisons)}, notes


class ModelHoldsForThisProjectsHeader(unittest.TestCase):
    SEEDS = range(200)

    def test_every_stream_holds_on_every_seed(self) -> None:
        assert DRIVERS is not None
        for seed in self.SEEDS:
            for s in model.scripts(seed * 7919):
                out, err, status = run([DRIVERS.driver], s.text().encode(), TIME_LIMIT)
                self.assertEqual((status, err), (0, b""), f"seed {seed * 7919}, {s.group.value}")
                c = model.compare(s, out, ended_normally=True)
                for r in c.results:
                    self.assertEqual(r.verdict, Verdict.HOLDS, f"seed {seed * 7919}, {s.group.value}: {r}")
                self.assertIsNone(c.stop)
                if s.group is model.Group.FAILURE:
                    self.assertEqual(c.shape, model.Shape(2, 1), "value first, then its count")
                if s.group is model.Group.INTERFACE:
                    self.assertEqual(model.interface_notes(out), ())

    def test_growth_patterns_write_nothing_but_their_markers(self) -> None:
        assert DRIVERS is not None
        for pattern in Pattern:
            with self.subTest(pattern=pattern.value):
                out, err, status = run([DRIVERS.driver], model.growth_script(pattern, 1000).text().encode(),
                                       TIME_LIMIT)
                self.assertEqual((out, err, status), (b"@@ 0\n@@ end\n", b"", 0))


class Expect(enum.Enum):
    HOLDS = "holds"
    DIFFERS = "differs"
    NOT_JUDGED = "not judged"


H, D, N = Expect.HOLDS, Expect.DIFFERS, Expect.NOT_JUDGED
ORDER = (Stream.LIFECYCLE, Stream.RELEASE, Stream.COUNTS, Stream.BALANCE, Stream.FAILURE, Stream.ALIASED)
CORRECT = (H, H, H, H, H, H)

# What each header's fault breaks, from reading it: lifecycle, release,
# counts, balance, failure, aliased. Balance may be None: either way, as a
# crash may come first.
HEADERS: Dict[str, Tuple[Optional[Expect], ...]] = {
    "no_noexcept": CORRECT,
    "one_allocation": CORRECT,
    "count_first": CORRECT,
    "default_ctor_long_count": CORRECT,
    "atomic_control_record": CORRECT,
    "move_from_value": CORRECT,
    "malloc_and_placement_new": CORRECT,
    "aligned_control_block": CORRECT,
    # Correct, but its blocks come from a pool that the standard library
    # fills by its own code: no allocation of a construction can be failed.
    "pool_resource": (H, H, H, H, N, H),
    # A copy leaves the count as it was: count() is short after a copy, and
    # a value is released (and announced) while a copy still holds it, then
    # freed again or used freed (it may crash first). The failing
    # constructions make no copy; push_back's copy of node B's holder does
    # not hold it, so the source scenario is never set up.
    "copy_forgets_count": (D, D, D, None, H, N),
    # Assigning between holders of one value raises its count for good: the
    # count is one too high, and the value's last holder neither announces
    # nor destroys it.
    "same_value_assignment_counts_twice": (D, D, D, D, H, H),
    # A copy-and-swap assignment announces the release it makes.
    "announces_silent_release": (H, D, H, H, H, H),
    # The old value goes before the right-hand side is taken: wrong only
    # when that right-hand side lives in the old value.
    "releases_old_value_before_taking_rhs": (H, H, H, H, H, D),
    # The value's copy is left behind when the count cannot be allocated: a
    # leak (the balance), not mishandled failure (the failure stream holds).
    "leaks_value_when_count_fails": (H, H, H, D, H, H),
    # A failed allocation of the count is said on std::cout and tried again.
    "swallows_bad_alloc": (H, H, H, H, D, H),
    # A failed allocation of the count becomes a std::runtime_error.
    "rethrows_other_exception": (H, H, H, H, D, H),
    # * returns a reference: no copy for the expression.
    "deref_returns_reference": (D, H, H, H, H, H),
    # The count is never freed: only memory can tell (the growth test).
    "leaks_count": CORRECT,
    "malloc_count_never_freed": CORRECT,
    # An assignment over the last holder never destroys the old value, so
    # that value outlives its last holder; the target scenario's old value
    # never runs its hook (not judged), the source scenario's still holds its
    # source (one holder more, allowed).
    "leaks_old_value_in_assignment": (D, H, H, D, H, N),
}
CORPUS_SEEDS = (0, 1001, 2002, 3003, 4004)


class CorpusHeadersDifferWhereTheirFaultIs(unittest.TestCase):
    def test_each_header_differs_in_the_streams_its_fault_breaks_and_no_other(self) -> None:
        assert DRIVERS is not None
        self.assertEqual(sorted(DRIVERS.headers), sorted(HEADERS), "a header built but not in the table, or not built")
        for name, expect in HEADERS.items():
            results, _ = judged(DRIVERS.headers[name], CORPUS_SEEDS)
            for stream, want in zip(ORDER, expect):
                with self.subTest(header=name, stream=stream.value):
                    r = results[stream]
                    if want is None:
                        self.assertNotEqual(r.verdict, Verdict.HOLDS, r)
                    else:
                        self.assertEqual(r.verdict.value, want.value, r)
                    if r.verdict is Verdict.DIFFERS:
                        assert r.difference is not None
                        self.assertTrue(r.difference.expected and r.difference.got, r)

    # (header, the notes of its interface): never judged
    NOTES = [
        ("no_noexcept", ["the copy constructor is not noexcept", "the copy assignment is not noexcept",
                         "operator-> is not noexcept", "count() is not noexcept"]),
        ("default_ctor_long_count", ["has a default constructor (this project's holder always has a value)",
                                     "count() returns long, not int"]),
        ("atomic_control_record", ["count() returns unsigned long, not int"]),
        ("deref_returns_reference", ["operator* does not return a copy of the value (this project's returns T by "
                                     "value)"]),
        ("one_allocation", []),
    ]

    def test_the_interface_notes_name_each_difference_from_this_projects_pointer(self) -> None:
        assert DRIVERS is not None
        for name, notes in self.NOTES:
            with self.subTest(header=name):
                out, _, status = run([DRIVERS.headers[name]], model.script(0, model.Group.INTERFACE).text().encode(),
                                     TIME_LIMIT)
                self.assertEqual(status, 0)
                self.assertEqual([n.text for n in model.interface_notes(out)], notes)


class LeaksGrowThePeakMemory(unittest.TestCase):
    # (header, or None for this project's; pattern; verdict)
    CASES = [(None, p, Verdict.HOLDS) for p in Pattern] + [
        ("one_allocation", Pattern.CONSTRUCT, Verdict.HOLDS),
        ("leaks_count", Pattern.CONSTRUCT, Verdict.DIFFERS),
        ("leaks_count", Pattern.COPY, Verdict.HOLDS),
        ("malloc_count_never_freed", Pattern.CONSTRUCT, Verdict.DIFFERS),
        ("leaks_value_when_count_fails", Pattern.FAIL_SECOND, Verdict.DIFFERS),
        ("leaks_value_when_count_fails", Pattern.FAIL_FIRST, Verdict.HOLDS),
        ("leaks_old_value_in_assignment", Pattern.ASSIGN_OVER_LAST, Verdict.DIFFERS),
        ("leaks_old_value_in_assignment", Pattern.ASSIGN_OVER_SHARED, Verdict.HOLDS),
    ]

    @classmethod
    def setUpClass(cls) -> None:
        become_subreaper()

    def test_only_a_pattern_that_leaks_grows_with_its_repetitions(self) -> None:
        assert DRIVERS is not None
        for header, pattern, verdict in self.CASES:
            with self.subTest(header=header or "(this project's)", pattern=pattern.value):
                driver = DRIVERS.headers[header] if header else DRIVERS.driver
                peaks = []
                for n in (model.GROWTH_SMALL, model.GROWTH_LARGE):
                    kib, out, status = peak_rss_kib(driver, model.growth_script(pattern, n).text(), TIME_LIMIT)
                    self.assertEqual((out, status), (b"@@ 0\n@@ end\n", 0))
                    peaks.append(kib)
                growth = model.judge_growth(peaks[0], peaks[1], model.GROWTH_SMALL, model.GROWTH_LARGE)
                self.assertEqual(growth.verdict, verdict, growth)


def without_pause_marks(text: str) -> str:
    for k in range(1, 6):
        text = text.replace(f"[pause {k}]", "")
    return text


class DemoIsArmedFromDescriptor3(unittest.TestCase):
    FAILED = "exception: std::bad_alloc\n"

    def cases(self) -> List[Tuple[str, Optional[str], Optional[str], str, int]]:
        """(program, descriptor 3's text or None for none, standard output
        (None: the reference run), standard error, exit status). The first
        allocation of the program's own code is cp1's copy of its value,
        the second cp1's count: nothing that the libraries allocate counts."""
        assert DRIVERS is not None
        demo, malloc = DRIVERS.demo_failing, DRIVERS.demo_failing_malloc
        return [
            (demo, "fail 1", "Arg ctor 99\nDestor 99\n", self.FAILED, 1),
            (demo, "fail 2\n", "Arg ctor 99\nCpy ctor 99\nDestor 99\nDestor 99\n", self.FAILED, 1),
            (demo, "none", None, "", 0),
            (demo, None, None, "", 0),
            (demo, "fail 100000", None, "", 0),
            (malloc, "fail 1", "Arg ctor 99\nDestor 99\n", self.FAILED, 1),
            (malloc, "none", None, "", 0),
        ]

    def test_the_nth_allocation_of_the_programs_own_code_fails(self) -> None:
        assert DRIVERS is not None
        reference = without_pause_marks(Path(DRIVERS.reference_run).read_text())
        for program, arming, out, err, status in self.cases():
            with self.subTest(program=Path(program).name, arming=arming):
                self.assertEqual(self.demo(program, arming), ((reference if out is None else out).encode(),
                                                              err.encode(), status))

    def test_an_arming_it_cannot_read_stops_it_before_anything_runs(self) -> None:
        assert DRIVERS is not None
        for arming in ("fail", "fail 0", "fail 1x", "every", ""):
            with self.subTest(arming=arming):
                out, err, status = self.demo(DRIVERS.demo_failing, arming)
                self.assertEqual((out, status), (b"", 125))
                self.assertIn(b"descriptor 3", err)

    def demo(self, program: str, arming: Optional[str]) -> Tuple[bytes, bytes, int]:
        if arming is None:
            return run([program], b"", TIME_LIMIT)
        with tempfile.NamedTemporaryFile("w") as f:
            f.write(arming)
            f.flush()
            return run(["/bin/sh", "-c", 'exec "$0" 3< "$1"', program, f.name], b"", TIME_LIMIT)


if __name__ == "__main__":
    unittest.main()
