"""Similarity: the pairs of students whose headers are near-copies of each
other, or of this project's own header, which ships with the check. It is
a hint for a person to read, never a grade: nothing here changes a score.

The measure is Debian's similarity tester (sim_c++, package
similarity-tester): it compares the headers' C++ tokens, so layout,
comments and names do not hide a copy, and `sim_c++ -p` tells, for each
pair, what share of one header's tokens lie in runs of at least 24 tokens
(its default) that the other holds too. A pair is shown when either
header consists for at least THRESHOLD % of the other's. The tool reads
the students' files, so it runs in the check's sandbox like a compiler,
on copies named by number (its output names no student's file)."""
import dataclasses
import os
import re
import shutil
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Mapping, Tuple

from . import sandbox
from .endings import Exited
from .runs import Runner

TOOL = "sim_c++"
PACKAGE = "similarity-tester"
THRESHOLD = 80  # per cent of either header's tokens
MODEL = "this project's counted_pointer.hpp"
SECONDS = 120
LINE = re.compile(r"^(?P<a>\S+) consists for (?P<percent>\d+) % of (?P<b>\S+) material$")
INSIDE = "/home/user/headers"


@dataclass(frozen=True)
class Pair:
    a: str  # a student
    b: str  # another student, or MODEL
    percent: int  # the larger of the two shares


@dataclass(frozen=True)
class Similarity:
    pairs: Tuple[Pair, ...] = ()
    problem: str = ""  # why it was not measured; empty when it was
    of: Dict[str, List[Tuple[str, int]]] = field(default_factory=dict)  # student -> [(other, percent)]

    def said(self, student: str) -> str:
        """A student's cell of the table: each near-copy and its share."""
        if self.problem:
            return "not measured"
        return "; ".join(f"{other} ({percent} %)" for other, percent in self.of.get(student, []))


def pairs_of(shares: Mapping[Tuple[str, str], int]) -> Similarity:
    """The pairs from each (a, b) -> the share of a that b holds, at or over
    THRESHOLD either way; the larger share is the pair's."""
    best: Dict[Tuple[str, str], int] = {}
    for (a, b), percent in shares.items():
        if a == b or percent < THRESHOLD:
            continue
        key = (a, b) if b == MODEL or (a != MODEL and a < b) else (b, a)
        best[key] = max(best.get(key, 0), percent)
    pairs = tuple(sorted((Pair(a, b, p) for (a, b), p in best.items()), key=lambda p: (-p.percent, p.a, p.b)))
    of: Dict[str, List[Tuple[str, int]]] = {}
    for p in pairs:
        of.setdefault(p.a, []).append((p.b, p.percent))
        if p.b != MODEL:
            of.setdefault(p.b, []).append((p.a, p.percent))
    return Similarity(pairs, "", of)


def read_output(text: str, names: Mapping[str, str]) -> Dict[Tuple[str, str], int]:
    """sim_c++ -p's lines "F consists for x % of G material", by the names
    of the files' owners."""
    shares: Dict[Tuple[str, str], int] = {}
    for line in text.splitlines():
        m = LINE.match(line.strip())
        if m and m.group("a") in names and m.group("b") in names:
            key = (names[m.group("a")], names[m.group("b")])
            shares[key] = max(shares.get(key, 0), int(m.group("percent")))
    return shares


def measure(headers: Mapping[str, Path], model: Path, runner: Runner, work: Path) -> Similarity:
    """The near-copies among `headers` (student -> header) and `model`,
    measured in a folder of its own in `work`/similarity (two classes
    checked at once in one build folder never share one), removed after."""
    if not shutil.which(TOOL):
        return Similarity(problem=f"{TOOL} is not installed (Debian: {PACKAGE})")
    base = work / "similarity"
    base.mkdir(exist_ok=True)
    folder = Path(tempfile.mkdtemp(prefix="class-", dir=base))
    os.chmod(folder, 0o755)  # as a folder made by mkdir: the sandbox's user reads through it
    try:
        return _measure(headers, model, runner, folder)
    finally:
        sandbox.remove_tree(folder)


def _measure(headers: Mapping[str, Path], model: Path, runner: Runner, folder: Path) -> Similarity:
    files = folder / "headers"
    files.mkdir(parents=True)
    names: Dict[str, str] = {}
    for number, (student, header) in enumerate(sorted(headers.items()), 1):
        name = f"{number:04d}.hpp"
        shutil.copyfile(header, files / name)
        names[name] = student
    shutil.copyfile(model, files / "model.hpp")
    names["model.hpp"] = MODEL
    order = sorted(names)
    # sim_c++'s CPU grows with the square of the headers (a few seconds for
    # some hundreds of near-copies): the time limit bounds it, not a
    # program's CPU limit.
    box = sandbox.Box(writable=sandbox.writable_folder(folder / "run"), writable_at="/home/user",
                      mounts=[sandbox.Mount(files, INSIDE)], cwd=Path(INSIDE),
                      limits=dataclasses.replace(sandbox.PROGRAM_LIMITS, cpu_seconds=SECONDS, run_cpu_seconds=SECONDS))
    shares: Dict[Tuple[str, str], int] = {}
    # Each pair is told once, as the share of the file named first: both
    # orders give both shares.
    for listed in (order, order[::-1]):
        argv = [TOOL, "-p", "-e", "-s", "-T", "-t", str(THRESHOLD), *listed]
        if runner.sandboxed:
            done = runner.run(argv, box=box, time_limit=SECONDS)
        else:
            done = runner.run(argv, cwd=str(files), time_limit=SECONDS)
        if not (isinstance(done.ending, Exited) and done.ending.status == 0):
            return Similarity(problem=f"{TOOL} {done.ended}: {done.text('err').strip()[:200]}")
        for key, percent in read_output(done.text("out"), names).items():
            shares[key] = max(shares.get(key, 0), percent)
    return pairs_of(shares)
