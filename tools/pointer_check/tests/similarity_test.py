"""Similarity on real headers, with Debian's sim_c++ in the check's sandbox:
the corpus's headers of designs written apart, and this project's own, are
no near-copies of each other; a copy made from one of them as a copier
hides it (every name changed, the comments gone, the layout changed) is
flagged with the header it came from and with nothing else.

  similarity_test.py WORK_DIR
"""
import re
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Dict, List, Tuple

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1]))
from pointer_check import similarity  # noqa: E402
from pointer_check.runs import Runner  # noqa: E402

ROOT = HERE.parents[2]
MODEL = ROOT / "src/counted_pointer.hpp"
WORK = Path(tempfile.gettempdir())  # the command line's WORK_DIR, when run as a test
# The corpus's headers whose designs were written apart (the other corpus
# headers are these with one line changed each: near-copies by making).
INDEPENDENT = {
    "one_allocation": "the value and its count in one block",
    "atomic_control_record": "a control record with an atomic count",
    "default_ctor_long_count": "an empty state and a long count",
    "count_first": "the count allocated before the value",
    "announces_silent_release": "a copy-and-swap assignment",
    "releases_old_value_before_taking_rhs": "the old value released before the new one is taken",
    "no_noexcept": "names of its own, no noexcept",
}
# A copier's edits: each name changed, the comments dropped, every line's
# layout changed, a guard of the copier's.
PLANTED: Dict[str, Tuple[str, Dict[str, str]]] = {
    "copied from a classmate": ("no_noexcept", {"object_": "data", "holders_": "refs", "other": "that",
                                                "old_object": "before", "old_holders": "before_refs",
                                                "value": "v", "COUNTED_POINTER_HPP": "MY_PTR_H"}),
    "copied from the model": ("", {"val": "ptr", "cnt": "uses", "arg": "source", "rhs": "from",
                                   "old_val": "previous", "old_cnt": "previous_uses",
                                   "COUNTED_PTR_COUNTED_POINTER_HPP": "MY_PTR_H"}),
}


def corpus(name: str) -> Path:
    return HERE / "corpus" / name / "counted_pointer.hpp"


def disguised(text: str, names: Dict[str, str]) -> str:
    text = re.sub(r"//[^\n]*", "", text)
    for old, new in names.items():
        text = re.sub(rf"\b{re.escape(old)}\b", new, text)
    lines = [" ".join(line.split()) for line in text.splitlines() if line.strip()]
    # A line of code moved in by a tab; a preprocessor line stays at the margin.
    return "// my own counted pointer\n" + "\n".join(line if line.startswith("#") else "\t" + line.replace("{", "{ ")
                                                     for line in lines) + "\n"


class NearCopies(unittest.TestCase):
    def measure(self, headers: Dict[str, Path]) -> similarity.Similarity:
        with tempfile.TemporaryDirectory(dir=WORK, prefix="similarity ") as scratch:
            return similarity.measure(headers, MODEL, Runner(4, 60), Path(scratch))

    def test_independent_headers_are_no_near_copies(self) -> None:
        found = self.measure({name: corpus(name) for name in INDEPENDENT})
        self.assertEqual(found.problem, "")
        self.assertEqual(found.pairs, ())

    def test_a_planted_copy_is_flagged_with_its_source_alone(self) -> None:
        with tempfile.TemporaryDirectory(dir=WORK, prefix="planted ") as scratch:
            headers = {name: corpus(name) for name in INDEPENDENT}
            expected: List[Tuple[str, str]] = []
            for what, (source, names) in PLANTED.items():
                path = Path(scratch) / f"{what}.hpp"
                path.write_text(disguised((corpus(source) if source else MODEL).read_text(), names))
                headers[what] = path
                expected.append((what, source or similarity.MODEL))
            found = self.measure(headers)
        self.assertEqual(found.problem, "")
        got = sorted((p.a, p.b) if p.a in PLANTED else (p.b, p.a) for p in found.pairs)
        self.assertEqual(got, sorted(expected))
        for p in found.pairs:
            self.assertGreaterEqual(p.percent, similarity.THRESHOLD)
        self.assertIn(f"{similarity.MODEL} (", found.said("copied from the model"))


if __name__ == "__main__":
    if len(sys.argv) > 1:
        WORK = Path(sys.argv.pop(1))
    WORK.mkdir(parents=True, exist_ok=True)
    unittest.main()
