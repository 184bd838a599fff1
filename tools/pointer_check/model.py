"""The check's own model of a counted pointer: scripts of operations for the
driver (kit/driver.cpp, built against the header under check), what a
correct pointer shows for each, and the comparison of a run's output with
that, stream of evidence by stream. Pure Python: nothing here starts a
process or prints anything.

    from pointer_check import model
    comparisons = []
    for s in model.scripts(seed):                 # a fresh seed for each run
        done = run(driver, stdin=s.text())          # the check's runner, outside this module
        comparisons.append(model.compare(s, done.out, ended_normally=done.status == 0))
    for result in model.merge(comparisons):       # one per stream
        result.stream, result.verdict, result.difference, result.why, result.at
    notes = model.interface_notes(run(driver, stdin=model.script(seed, model.Group.INTERFACE).text()).out)
    growth = model.judge_growth(peak_kib(model.growth_script(p, model.GROWTH_SMALL)),
                                peak_kib(model.growth_script(p, model.GROWTH_LARGE)),
                                model.GROWTH_SMALL, model.GROWTH_LARGE)

Each group of behaviours has scripts of its own, so that a crash in one
hides nothing of the others: MAIN (constructions, copies, every kind of
assignment, destructions, count(), ->, *) gives the streams LIFECYCLE,
RELEASE, COUNTS and BALANCE; FAILURE (failing constructions, throwing
copies) gives FAILURE; ALIASED_SOURCE and ALIASED_TARGET, one scenario
each, give ALIASED (merge() makes one result of theirs); INTERFACE gives
notes only, never judged; GROWTH is judged by memory alone.

Where a correct pointer may do either of two things (one allocation for
value and count or two, the value's first or the count's), the expectation
of a failing construction holds each SHAPE's output; the comparison learns
the header's shape from its own failing constructions and holds every one
of them to it.

Leaks: a growth pattern repeats one group of operations N times on a silent
24-byte value and writes nothing but its markers; the peak resident memory
that the kernel reports for the process (wait4's ru_maxrss) does not grow
with N for a correct pointer, and grows by about 32 bytes a repetition for
one that leaks even a 4-byte count (the C library's smallest block is 32
bytes). Measured on this machine (15 cores, AMD EPYC, Debian 12, glibc
2.36, the drivers of the project's release build, g++ 12 -O3), N = 1000
and 40000, 20 runs of each pattern and header:

    python3 tools/pointer_check/tests/measure_growth.py \
        build/release/tests/tools/pointer_check_tests/driver/drivers.json 20

    this project's header, one_allocation, count_first, every pattern, and
    every pattern that does not leak of the four leaking headers below:
        peaks 3196 to 3532 KiB, growth from -172 to +220 KiB
    leaks_count, construct:                       +1152 to +1348 KiB (33.4 bytes a repetition)
    a count from malloc never freed, construct:   +1208 to +1412 KiB (33.7)
    the same, assign_over_last:                   +1132 to +1368 KiB (33.5)
    leaks_value_when_count_fails, fail_second:    +1160 to +1400 KiB (33.9)
    leaks_old_value_in_assignment, assign_over_last: +1192 to +1412 KiB (34.0)

so GROWTH_THRESHOLD_KIB, 512 KiB, is 2.3 times the largest growth of a
correct pointer and under half the smallest leak's (with 200000
repetitions, five times as long a run, the same headers gave +196 KiB at
most and +6120 KiB at least). The growth of a correct pointer is the
allocator's and the kernel's rounding, the same whatever N; a leak's grows
with N, and at N = 40000 the smallest leak, 32 bytes each, still comes to
twice the threshold, as judge_growth asks. ru_maxrss counts the process's
whole life, its life before its exec included: the same driver started
directly by the measuring Python process (84412 KiB at its peak) reported
84412 KiB. So the
process measured must be started by a small one (a shell, say), not by the
check itself.
"""
import enum
import random
import re
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Sequence, Tuple

SLOTS = 8
RELEASE = "Destructing counted pointer\n"


class Kind(enum.Enum):
    MAKE = "make"
    COPY = "copy"
    ASSIGN = "assign"
    DROP = "drop"
    COUNT = "count"
    ARROW = "arrow"
    STAR = "star"
    END = "end"
    FAIL = "fail"
    REFUSE = "refuse"
    SOURCE = "source"
    TARGET = "target"
    INTERFACE = "interface"
    GROW = "grow"


class Pattern(enum.Enum):
    """The growth patterns: each repeats one group of operations."""
    CONSTRUCT = "construct"
    COPY = "copy"
    ASSIGN_OVER_LAST = "assign_over_last"
    ASSIGN_OVER_SHARED = "assign_over_shared"
    ASSIGN_SAME_VALUE = "assign_same_value"
    ASSIGN_SELF = "assign_self"
    FAIL_FIRST = "fail_first"
    FAIL_SECOND = "fail_second"
    THROWING_COPY = "throwing_copy"


PATTERN_STATEMENTS = {
    Pattern.CONSTRUCT: "{ counted_ptr<Quiet> p = value; }",
    Pattern.COPY: "{ counted_ptr<Quiet> p = a; }",
    Pattern.ASSIGN_OVER_LAST: "{ counted_ptr<Quiet> p = value; p = a; }",
    Pattern.ASSIGN_OVER_SHARED: "{ counted_ptr<Quiet> p = a; p = b; }",
    Pattern.ASSIGN_SAME_VALUE: "b = a;  // b already shares a's value",
    Pattern.ASSIGN_SELF: "b = b;",
    Pattern.FAIL_FIRST: "counted_ptr<Quiet> p = value;  // its first allocation fails",
    Pattern.FAIL_SECOND: "counted_ptr<Quiet> p = value;  // its second allocation fails",
    Pattern.THROWING_COPY: "counted_ptr<Refusing> p = r;  // r's copy constructor throws",
}


class Group(enum.Enum):
    MAIN = "main"
    FAILURE = "failure"
    ALIASED_SOURCE = "aliased source"  # each aliased scenario apart: a crash in one hides nothing of the other
    ALIASED_TARGET = "aliased target"
    INTERFACE = "interface"
    GROWTH = "growth"


class Stream(enum.Enum):
    """The streams of evidence, each judged on its own."""
    LIFECYCLE = "lifecycle"  # the traced lines: copies made and values destroyed, and when
    RELEASE = "release"  # what the pointer itself writes, and where
    COUNTS = "counts"  # count(), -> and * observed
    FAILURE = "failure"  # failing constructions
    ALIASED = "aliased"  # assignment from holders inside the released value
    BALANCE = "balance"  # every Tracer made is destroyed exactly once


STREAMS_OF: Dict[Group, Tuple[Stream, ...]] = {
    Group.MAIN: (Stream.LIFECYCLE, Stream.RELEASE, Stream.COUNTS, Stream.BALANCE),
    Group.FAILURE: (Stream.FAILURE, Stream.RELEASE, Stream.BALANCE),
    Group.ALIASED_SOURCE: (Stream.ALIASED,),
    Group.ALIASED_TARGET: (Stream.ALIASED,),
    Group.INTERFACE: (),
    Group.GROWTH: (),
}


@dataclass(frozen=True)
class Op:
    kind: Kind
    args: Tuple[int, ...] = ()
    pattern: Optional[Pattern] = None

    def line(self) -> str:
        """The operation as the driver reads it."""
        words = [self.kind.value] + ([self.pattern.value] if self.pattern else []) + [str(a) for a in self.args]
        return " ".join(words)

    def statement(self) -> str:
        """The operation as C++ that a student reads."""
        a = self.args
        if self.kind is Kind.MAKE:
            return f"const Tracer t = {a[1]}; counted_ptr<Tracer> p{a[0]} = t;"
        if self.kind is Kind.COPY:
            return f"counted_ptr<Tracer> p{a[0]} = p{a[1]};"
        if self.kind is Kind.ASSIGN:
            return f"p{a[0]} = p{a[1]};"
        if self.kind is Kind.DROP:
            return f"}}  // the end of p{a[0]}'s scope"
        if self.kind is Kind.COUNT:
            return f"p{a[0]}.count()"
        if self.kind is Kind.ARROW:
            return f"p{a[0]}->val"
        if self.kind is Kind.STAR:
            return f"print_line(\"\", (*p{a[0]}).val);"
        if self.kind is Kind.END:
            return "}  // the end of every holder's scope, p0's first"
        if self.kind is Kind.FAIL:
            return f"const Tracer t = {a[1]}; counted_ptr<Tracer> p = t;  // allocation {a[0]} of it fails"
        if self.kind is Kind.REFUSE:
            return "counted_ptr<Refusing> p = r;  // r's copy constructor throws"
        if self.kind is Kind.SOURCE:
            return f"head = head->next[0];  // node {a[0]}'s vector holds the only other holder of node {a[1]}"
        if self.kind is Kind.TARGET:
            return f"target = second;  // destroying target's old value (node {a[0]}) runs target = third;"
        if self.kind is Kind.INTERFACE:
            return "// the interface, by detection"
        assert self.pattern is not None
        return f"{PATTERN_STATEMENTS[self.pattern]}  // {a[0]} times"


@dataclass(frozen=True)
class Script:
    group: Group
    ops: Tuple[Op, ...]
    seed: Optional[int] = None

    def text(self) -> str:
        """What the driver reads on its standard input."""
        return "".join(op.line() + "\n" for op in self.ops)

    @property
    def streams(self) -> Tuple[Stream, ...]:
        return STREAMS_OF[self.group]

    @staticmethod
    def parse(group: Group, text: str) -> "Script":
        """The script whose text() is text (a script kept from a run)."""
        ops: List[Op] = []
        for line in text.splitlines():
            words = line.split()
            kind = Kind(words[0])
            pattern = Pattern(words.pop(1)) if kind is Kind.GROW else None
            ops.append(Op(kind, tuple(int(w) for w in words[1:]), pattern))
        return Script(group, tuple(ops))


# The state of the holders, as a correct pointer keeps it: each slot's
# value (a Tracer's val, unique in a script) and each value's holders.
class _Holders:
    def __init__(self) -> None:
        self.slots: List[Optional[int]] = [None] * SLOTS
        self.holders: Dict[int, int] = {}

    def held(self) -> List[int]:
        return [s for s, v in enumerate(self.slots) if v is not None]

    def empty(self) -> List[int]:
        return [s for s, v in enumerate(self.slots) if v is None]

    def value(self, slot: int) -> int:
        v = self.slots[slot]
        assert v is not None, f"slot {slot} is empty"
        return v

    def line(self) -> str:
        return "= holders " + " ".join("-" if v is None else str(self.holders[v]) for v in self.slots) + "\n"

    def _give_up(self, slot: int, lines: List[str], released: List[int], announce: bool) -> None:
        v = self.value(slot)
        self.slots[slot] = None
        self.holders[v] -= 1
        if self.holders[v] == 0:
            del self.holders[v]
            lines += ([RELEASE] if announce else []) + [f"Destor {v}\n"]
            released.append(v)

    def apply(self, op: Op) -> Tuple[List[str], List[int]]:
        """Carries out a holders' operation; gives what a correct pointer
        writes meanwhile and the values it releases."""
        lines: List[str] = []
        released: List[int] = []
        k, a = op.kind, op.args
        if k is Kind.MAKE:
            assert self.slots[a[0]] is None
            lines += [f"Arg ctor {a[1]}\n", f"Cpy ctor {a[1]}\n", f"Destor {a[1]}\n"]
            self.slots[a[0]] = a[1]
            self.holders[a[1]] = 1
        elif k is Kind.COPY:
            assert self.slots[a[0]] is None
            self.slots[a[0]] = self.value(a[1])
            self.holders[self.value(a[1])] += 1
        elif k is Kind.ASSIGN:
            new = self.value(a[1])
            if self.value(a[0]) != new:
                self.holders[new] += 1
                self._give_up(a[0], lines, released, announce=False)
                self.slots[a[0]] = new
        elif k is Kind.DROP:
            self._give_up(a[0], lines, released, announce=True)
        elif k is Kind.END:
            for s in self.held():
                self._give_up(s, lines, released, announce=True)
        elif k is Kind.COUNT:
            lines.append(f"= count {a[0]} {self.holders[self.value(a[0])]}\n")
        elif k is Kind.ARROW:
            lines.append(f"= arrow {a[0]} {self.value(a[0])}\n")
        elif k is Kind.STAR:
            v = self.value(a[0])
            lines += [f"Cpy ctor {v}\n", f"= star {a[0]} {v}\n", f"Destor {v}\n"]
        return lines, released


# Scripts.

MAIN_LENGTH = 300
FAILURE_ROUNDS = 4  # failing constructions at each K, and throwing copies
ALIASED_ROUNDS = 6  # each scenario
GROWTH_SMALL = 1_000
GROWTH_LARGE = 40_000


class _Writer:
    """Writes a valid script: every operation is checked against, and
    applied to, the holders' state."""

    def __init__(self, rng: random.Random) -> None:
        self.rng = rng
        self.state = _Holders()
        self.ops: List[Op] = []
        self.used: set[int] = set()

    def fresh(self) -> int:
        while True:
            v = self.rng.randint(1, 99_999)
            if v not in self.used:
                self.used.add(v)
                return v

    def emit(self, kind: Kind, *args: int) -> None:
        op = Op(kind, tuple(args))
        self.state.apply(op)
        self.ops.append(op)

    def where(self, test: Callable[[int, int], bool]) -> List[int]:
        """The held slots for which test(slot, holders of its value) holds."""
        st = self.state
        return [s for s in st.held() if test(s, st.holders[st.value(s)])]

    def room(self, keep: Sequence[int] = ()) -> int:
        """An empty slot, dropping a holder (not one of keep) if need be."""
        if not self.state.empty():
            self.emit(Kind.DROP, self.rng.choice([s for s in self.state.held() if s not in keep]))
        return self.rng.choice(self.state.empty())

    def make(self) -> int:
        s = self.room()
        self.emit(Kind.MAKE, s, self.fresh())
        return s

    def copy(self) -> int:
        source = self.rng.choice(self.state.held()) if self.state.held() else self.make()
        d = self.room(keep=[source])
        self.emit(Kind.COPY, d, source)
        return d

    def look(self, slot: int) -> None:
        """Its count always, right after what changed it: a count that goes
        wrong then shows at once, before anything that follows from it."""
        if self.state.slots[slot] is None:
            return
        for kind, chance in ((Kind.COUNT, 1.0), (Kind.ARROW, 0.3), (Kind.STAR, 0.15)):
            if self.rng.random() < chance:
                self.emit(kind, slot)

    def other_value(self, slot: int) -> int:
        """A held slot whose value is not slot's, made if there is none."""
        v = self.state.value(slot)
        others = self.where(lambda s, n: self.state.value(s) != v)
        if others:
            return self.rng.choice(others)
        s = self.room(keep=[slot])
        self.emit(Kind.MAKE, s, self.fresh())
        return s

    def goal(self, name: str) -> None:
        rng, st = self.rng, self.state
        if name == "make":
            self.look(self.make())
        elif name == "copy":
            d = self.copy()
            self.look(d)
            self.look(rng.choice(st.held()))
        elif name in ("drop_last", "drop_shared", "assign_last", "assign_shared"):
            last = name.endswith("last")

            def fitting() -> List[int]:
                return self.where(lambda s, n: (n == 1) == last)
            d = rng.choice(fitting() or [self.make() if last else self.copy()])
            if name.startswith("drop"):
                sharing = [s for s in st.held() if s != d and st.slots[s] == st.slots[d]]
                self.emit(Kind.DROP, d)
                for s in sharing[:1]:
                    self.look(s)
            else:
                source = self.other_value(d)
                # Making the source may have dropped a holder: choose again.
                d = rng.choice([x for x in fitting() if st.slots[x] != st.slots[source]] or [d])
                self.emit(Kind.ASSIGN, d, source)
                self.look(d)
        elif name == "assign_same":
            pairs = [(d, s) for d in st.held() for s in st.held() if d != s and st.slots[d] == st.slots[s]]
            if not pairs:
                self.copy()
                pairs = [(d, s) for d in st.held() for s in st.held() if d != s and st.slots[d] == st.slots[s]]
            d, s = rng.choice(pairs)
            self.emit(Kind.ASSIGN, d, s)
            self.look(d)
        elif name == "assign_self":
            d = rng.choice(st.held()) if st.held() else self.make()
            self.emit(Kind.ASSIGN, d, d)
            self.look(d)
        else:  # an observation
            s = rng.choice(st.held()) if st.held() else self.make()
            self.emit({"count": Kind.COUNT, "arrow": Kind.ARROW, "star": Kind.STAR}[name], s)


# "copy" twice: values shared by several holders are what most operations need.
MAIN_GOALS = ("make", "copy", "copy", "assign_self", "assign_last", "assign_shared", "assign_same", "drop_last",
              "drop_shared", "count", "arrow", "star")


def script(seed: int, group: Group = Group.MAIN, length: int = MAIN_LENGTH) -> Script:
    """A random valid script of `group` from `seed`. MAIN: about `length`
    operations, every goal of MAIN_GOALS at least four times, in a random
    order, then random ones; FAILURE: failing constructions at K = 1, 2 and
    3 and throwing copies, FAILURE_ROUNDS of each, among holders made and
    destroyed; ALIASED_SOURCE, ALIASED_TARGET: ALIASED_ROUNDS of that
    scenario; INTERFACE: the interface. Values and ids are random and unique
    within the script."""
    rng = random.Random(seed)
    w = _Writer(rng)
    if group is Group.MAIN:
        goals = list(MAIN_GOALS) * 4
        rng.shuffle(goals)
        for g in goals:
            w.goal(g)
        while len(w.ops) < length:
            w.goal(rng.choice(MAIN_GOALS))
        w.emit(Kind.END)
    elif group is Group.FAILURE:
        for _ in range(rng.randint(1, 3)):
            w.make()
        rounds = [(k,) for k in (1, 2, 3) for _ in range(FAILURE_ROUNDS)] + [()] * FAILURE_ROUNDS
        rng.shuffle(rounds)
        for r in rounds:
            if rng.random() < 0.5:
                if w.state.held() and rng.random() < 0.5:
                    w.emit(Kind.DROP, rng.choice(w.state.held()))
                else:
                    w.make()
            w.ops.append(Op(Kind.FAIL, (r[0], w.fresh())) if r else Op(Kind.REFUSE))
        w.emit(Kind.END)
    elif group in (Group.ALIASED_SOURCE, Group.ALIASED_TARGET):
        ids = 2 if group is Group.ALIASED_SOURCE else 3
        for _ in range(ALIASED_ROUNDS):
            w.ops.append(Op(Kind.SOURCE if ids == 2 else Kind.TARGET, tuple(w.fresh() for _ in range(ids))))
    elif group is Group.INTERFACE:
        w.ops.append(Op(Kind.INTERFACE))
    else:
        raise ValueError("growth scripts come from growth_script()")
    return Script(group, tuple(w.ops), seed)


SCRIPTED_GROUPS = (Group.MAIN, Group.FAILURE, Group.ALIASED_SOURCE, Group.ALIASED_TARGET, Group.INTERFACE)


def scripts(seed: int) -> Tuple[Script, ...]:
    """One script of each group that is judged or noted, from one seed."""
    return tuple(script(seed + i, g) for i, g in enumerate(SCRIPTED_GROUPS))


def growth_script(pattern: Pattern, n: int) -> Script:
    """The growth pattern repeated n times: its output is "@@ 0\\n@@ end\\n"."""
    return Script(Group.GROWTH, (Op(Kind.GROW, (n,), pattern),))


# Expectations.

@dataclass(frozen=True)
class Shape:
    """How a correct pointer may allocate when it is made from a value."""
    allocations: int
    value_at: int  # which of them holds the value (1: the first)

    def describe(self) -> str:
        if self.allocations == 1:
            return "one allocation for the value and its count"
        return f"{self.allocations} allocations, the value's the {('first', 'second', 'third')[self.value_at - 1]}"


# In the order preferred when a header's output leaves several possible:
# this project's pointer's first.
SHAPES = (Shape(2, 1), Shape(2, 2), Shape(1, 1), Shape(3, 1), Shape(3, 2), Shape(3, 3))


@dataclass(frozen=True)
class OpExpectation:
    index: int
    op: Op
    lines: Tuple[str, ...]  # what a correct pointer's run writes (a failing construction: under SHAPES[0])
    released: Tuple[int, ...] = ()  # the values whose last holder goes in this operation
    by_shape: Tuple[Tuple[Shape, Tuple[str, ...]], ...] = ()  # a failing construction: under each shape

    def lines_for(self, shape: Optional[Shape]) -> Tuple[str, ...]:
        for s, lines in self.by_shape:
            if s == shape:
                return lines
        return self.lines


def _failing_construction(k: int, v: int, holders: str, shape: Shape) -> Tuple[str, ...]:
    if k > shape.allocations:
        return (holders, f"Arg ctor {v}\n", f"Cpy ctor {v}\n", "= made\n", RELEASE, f"Destor {v}\n", holders,
                f"Destor {v}\n")
    copy = (f"Cpy ctor {v}\n", f"Destor {v}\n") if shape.value_at < k else ()
    return (holders, f"Arg ctor {v}\n") + copy + ("= threw bad_alloc\n", holders, f"Destor {v}\n")


# What this project's pointer shows of its interface (no note is due).
PROJECT_INTERFACE = (("default_constructor", "no"), ("copy_noexcept", "yes"), ("assign_noexcept", "yes"),
                     ("arrow_noexcept", "yes"), ("count_noexcept", "yes"), ("star", "copy"),
                     ("assign_returns", "reference"), ("count_type", "int"), ("move", "shares"))


def expected(s: Script) -> Tuple[OpExpectation, ...]:
    """What a correct pointer's run of the driver writes, operation by
    operation."""
    state = _Holders()
    out: List[OpExpectation] = []
    for i, op in enumerate(s.ops):
        a = op.args
        if op.kind is Kind.FAIL:
            h = state.line()
            shapes = tuple((shape, _failing_construction(a[0], a[1], h, shape)) for shape in SHAPES)
            out.append(OpExpectation(i, op, shapes[0][1], by_shape=shapes))
            continue
        if op.kind is Kind.REFUSE:
            h = state.line()
            lines: Tuple[str, ...] = (h, "= threw the value's own exception\n", "= refusing alive 1\n", h)
        elif op.kind is Kind.SOURCE:
            x, y = a
            lines = (f"= alive {x} 1 {y} 1\n", f"= head {y} count 1 next 0\n", f"= alive {x} 0 {y} 1\n", RELEASE,
                     f"= alive {x} 0 {y} 0\n")
        elif op.kind is Kind.TARGET:
            x, y, z = a
            lines = (f"= alive {x} 1 {y} 1 {z} 1\n", f"= target {z} second 1 third 2\n",
                     f"= alive {x} 0 {y} 1 {z} 1\n", RELEASE, RELEASE, f"= alive {x} 0 {y} 0 {z} 0\n")
        elif op.kind is Kind.INTERFACE:
            lines = tuple(f"= interface {n} {v}\n" for n, v in PROJECT_INTERFACE) + (RELEASE,)
        elif op.kind is Kind.GROW:
            lines = ()
        else:
            written, released = state.apply(op)
            out.append(OpExpectation(i, op, tuple(written), tuple(released)))
            continue
        out.append(OpExpectation(i, op, lines))
    return tuple(out)


# The driver's output, read.

class Piece(enum.Enum):
    TRACED = "traced"  # a line of Tracer's
    DRIVER = "driver"  # an observation line of the driver's
    MARKER = "marker"  # a marker found where none belongs
    POINTER = "pointer"  # anything else: what the pointer wrote


@dataclass(frozen=True)
class Token:
    piece: Piece
    text: str  # with its line end, if it has one


_TRACED = r"(?:Arg ctor|Cpy ctor|Destor) -?\d+\n"
_DRIVER = r"= (?:count|arrow|star|holders|made|threw|refusing|alive|head|target|interface|refused)(?: [^\n]*)?\n"
_MARKER = r"@@ [^\n]*\n"
_WHOLE = re.compile(f"({_TRACED})|({_DRIVER})|({_MARKER})")
# A line of the driver's or Tracer's after text of the pointer's with no line end.
_GLUED = re.compile(f"(.+?)(?:({_TRACED})|({_DRIVER})|({_MARKER}))", re.DOTALL)
_PIECES = (Piece.TRACED, Piece.DRIVER, Piece.MARKER)


def _lines(text: str) -> List[str]:
    return re.findall(r"[^\n]*\n|[^\n]+$", text)


def tokens(text: str) -> Tuple[Token, ...]:
    """The pieces of one operation's output."""
    out: List[Token] = []
    for line in _lines(text):
        whole = _WHOLE.fullmatch(line)
        glued = None if whole else _GLUED.fullmatch(line)
        if whole:
            out.append(Token(next(p for p, g in zip(_PIECES, whole.groups()) if g), line))
        elif glued:
            out.append(Token(Piece.POINTER, glued.group(1)))
            out.append(Token(next(p for p, g in zip(_PIECES, glued.groups()[1:]) if g), line[len(glued.group(1)):]))
        else:
            out.append(Token(Piece.POINTER, line))
    return tuple(out)


@dataclass(frozen=True)
class _Split:
    regions: Tuple[str, ...]  # each started operation's output
    complete: bool  # every marker and "@@ end" found


def _split(s: Script, out: bytes) -> _Split:
    text = out.decode("utf-8", errors="backslashreplace")
    markers = [f"@@ {i}\n" for i in range(len(s.ops))] + ["@@ end\n"]
    at = text.find(markers[0])
    if at < 0:
        return _Split((), False)
    prelude, start = text[:at], at + len(markers[0])
    regions: List[str] = []
    for following in markers[1:]:
        end = text.find(following, start)
        if end < 0:
            regions.append(text[start:])
            return _Split(_with_prelude(prelude, regions), False)
        regions.append(text[start:end])
        start = end + len(following)
    regions[-1] += text[start:]  # anything after the end belongs to the last operation
    return _Split(_with_prelude(prelude, regions), True)


def _with_prelude(prelude: str, regions: List[str]) -> Tuple[str, ...]:
    """What was written before the first marker counts as the first
    operation's."""
    return (prelude + regions[0],) + tuple(regions[1:]) if regions else ()


# Results.

class Verdict(enum.Enum):
    HOLDS = "holds"
    DIFFERS = "differs"
    NOT_JUDGED = "not judged"


class Why(enum.Enum):
    """Why a stream, or one operation of it, was not judged."""
    OUTPUT_STOPPED = "the driver's output stopped before the end of its script"
    NO_OPERATION = "the script has no operation that shows this"
    SETUP_FAILED = "the scenario's holders did not come out as they were made, so the assignment was not tried"
    OLD_VALUE_KEPT = "the released value was never destroyed, so the assignment that its destructor makes never ran"
    ALLOCATIONS_UNSEEN = ("no construction's first allocation could be made to fail: the header allocates in a way "
                          "that the check cannot fail")


@dataclass(frozen=True)
class Difference:
    index: int  # the operation
    statement: str  # what it stands for, as C++
    expected: Tuple[str, ...]  # one or two lines, shown quoted and escaped
    got: Tuple[str, ...]


@dataclass(frozen=True)
class Stop:
    """Where the driver's output stopped short of "@@ end", or a run that
    did not end normally after writing it."""
    index: Optional[int]  # the operation that was running; None: none had started, or all were done
    statement: str
    ended_normally: bool  # as the check saw the run end


@dataclass(frozen=True)
class StreamResult:
    stream: Stream
    verdict: Verdict
    difference: Optional[Difference] = None
    why: Optional[Why] = None
    at: Optional[int] = None  # not judged: the operation it concerns (where the output stopped)


@dataclass(frozen=True)
class Comparison:
    group: Group
    results: Tuple[StreamResult, ...]
    stop: Optional[Stop]
    shape: Optional[Shape]  # learned from the failing constructions

    def result(self, stream: Stream) -> StreamResult:
        return next(r for r in self.results if r.stream is stream)


SHOWN_CHARACTERS = 100
NOTHING = "(nothing more)"


def shown(text: str) -> str:
    """A line as a difference shows it: quoted, control characters escaped,
    cut when long, a missing line end said."""
    body, end = (text[:-1], "") if text.endswith("\n") else (text, " (no line end)")
    if len(body) > SHOWN_CHARACTERS:
        end = f"... ({len(body)} characters in all){end}"
        body = body[:SHOWN_CHARACTERS]
    escaped = "".join(c if " " <= c < "\x7f" and c not in "\\\"" else repr(c)[1:-1] if c != '"' else '\\"'
                      for c in body)
    return f'"{escaped}"{end}'


@dataclass(frozen=True)
class _Item:
    """One thing a stream sees: a line as written, or the check's own words
    about what it saw."""
    text: str
    written: bool = True

    def __str__(self) -> str:
        return shown(self.text) if self.written else self.text


def _items(texts: Sequence[str]) -> List[_Item]:
    return [_Item(t) for t in texts]


def _difference(e: OpExpectation, want: Sequence[_Item], got: Sequence[_Item],
                partial: bool) -> Optional[Difference]:
    """The first place where got leaves want; the output of an operation
    cut short need only begin as want does."""
    if list(got) == list(want) or (partial and list(want[:len(got)]) == list(got)):
        return None
    j = 0
    while j < len(want) and j < len(got) and want[j] == got[j]:
        j += 1

    def two(items: Sequence[_Item]) -> Tuple[str, ...]:
        return tuple(str(x) for x in items[j:j + 2]) or (NOTHING,)
    return Difference(e.index, e.op.statement(), two(want), two(got))


def _view(stream: Stream, ts: Sequence[Token], released: Sequence[int], destroyed: Sequence[str]) -> List[_Item]:
    """What the lifecycle, release or counts stream sees of one operation."""
    if stream is Stream.LIFECYCLE:
        return _items([t.text for t in ts if t.piece in (Piece.TRACED, Piece.MARKER)])
    if stream is Stream.COUNTS:
        return _items([t.text for t in ts if t.piece in (Piece.DRIVER, Piece.MARKER)])
    # RELEASE: the pointer's own lines, and the released values' destructor
    # lines where they are seen (whether they are is the lifecycle's to judge).
    out: List[str] = []
    wanted = [f"Destor {v}\n" for v in released if f"Destor {v}\n" in destroyed]
    for t in ts:
        if t.piece in (Piece.POINTER, Piece.MARKER):
            out.append(t.text)
        elif t.piece is Piece.TRACED and t.text in wanted:
            wanted.remove(t.text)
            out.append(t.text)
    return _items(out)


POINTER_LINE = "(a line the pointer writes itself)\n"


def _failure_view(ts: Sequence[Token], made: bool) -> List[_Item]:
    """A failing construction, but for its traced lines, its two holders
    lines made one: what was thrown, whether any holder changed, and whether
    the pointer wrote anything while its construction failed (where, not
    what: a message's text is the release messages'). One that was `made`
    (the allocation to fail came after its last) leaves its release to the
    release messages. Whether the copy of the value that it made is destroyed
    again is the balance's: a leak, not a failure that was mishandled."""
    def is_holders(t: Token) -> bool:
        return t.piece is Piece.DRIVER and t.text.startswith("= holders")
    holders = [t.text[len("= holders "):-1] for t in ts if is_holders(t)]
    out = _items([POINTER_LINE if t.piece is Piece.POINTER else t.text for t in ts
                  if not is_holders(t) and t.piece is not Piece.TRACED and not (made and t.piece is Piece.POINTER)])
    if len(holders) == 2 and holders[0] == holders[1]:
        out.append(_Item("(every holder as before)", written=False))
    elif len(holders) == 2:
        out.append(_Item(f"(the holders' counts went from {holders[0]} to {holders[1]})", written=False))
    return out


def _aliased(e: OpExpectation, ts: Sequence[Token], partial: bool) -> Tuple[Optional[Difference], Optional[Why]]:
    """One aliased scenario: its setup must come out as made, and the old
    value's own fate is not this stream's to judge (a leak is the leaks')."""
    seen = _items([t.text for t in ts if t.piece in (Piece.DRIVER, Piece.MARKER)])
    setup = _Item(e.lines[0])
    if not seen:
        return (None, None) if partial else (_difference(e, [setup], [], False), None)
    if seen[0] != setup:
        return None, Why.SETUP_FAILED
    got = seen[1:3]
    flags = re.fullmatch(r"= alive (-?\d+) (-?\d+) ([-\d ]+)\n", got[1].text) if len(got) > 1 else None
    old_alive = int(flags.group(2)) if flags else 0
    if e.op.kind is Kind.TARGET:
        if old_alive != 0:
            return None, Why.OLD_VALUE_KEPT
        want = _items(e.lines[1:3])
    else:
        # An old value that is kept alive still holds the source: one more holder.
        kept = 1 if old_alive == 1 else 0
        x, y = e.op.args
        want = _items([f"= head {y} count {1 + kept} next 0\n", f"= alive {x} {kept} {y} 1\n"])
    return _difference(e, want, got, partial), None


def _balance(expectations: Sequence[OpExpectation], regions: Sequence[Sequence[Token]],
             complete: bool) -> Optional[Difference]:
    """At the end of a complete run, the first Tracer never destroyed,
    charged to the operation where a correct run destroys it. (One destroyed
    more often than made is the lifecycle's: a destruction where none
    belongs.)"""
    made: Dict[int, int] = {}
    destroyed: Dict[int, int] = {}
    for e, ts in zip(expectations, regions):
        for t in ts:
            if t.piece is not Piece.TRACED:
                continue
            v = int(t.text.rsplit(" ", 1)[1])
            if t.text.startswith("Destor"):
                destroyed[v] = destroyed.get(v, 0) + 1
            else:
                made[v] = made.get(v, 0) + 1
    left = [v for v in made if made[v] > destroyed.get(v, 0)]
    if not complete or not left:
        return None
    last: Dict[int, int] = {}
    for e in expectations:
        for line in e.lines:
            if line.startswith("Destor "):
                last[int(line.split()[1])] = e.index
    end = len(expectations) - 1
    v = min(left, key=lambda x: (last.get(x, end), x))
    e = expectations[last.get(v, end)]
    return Difference(e.index, e.op.statement(), (f"\"Destor {v}\" by then: every Tracer {v} made is destroyed",),
                      (f"{made[v] - destroyed.get(v, 0)} Tracer {v} never destroyed",))


def _ordinal(n: int) -> str:
    return f"{n}{'th' if 10 <= n % 100 <= 20 else {1: 'st', 2: 'nd', 3: 'rd'}.get(n % 10, 'th')}"


def _learn_shape(expectations: Sequence[OpExpectation], regions: Sequence[Sequence[Token]]) -> Shape:
    """The shape that the failing constructions fit, narrowed one
    construction at a time (one that fits none narrows nothing); of those
    left, the first of SHAPES."""
    possible = list(SHAPES)
    for e, ts in zip(expectations, regions):
        if e.op.kind is Kind.FAIL:
            got = [t.text for t in ts]
            possible = [s for s in possible if [t.text for t in tokens("".join(e.lines_for(s)))] == got] or possible
    return possible[0]


# The operations that a stream judges, where not all of its script's.
JUDGED_BY: Dict[Stream, Tuple[Kind, ...]] = {
    Stream.FAILURE: (Kind.FAIL, Kind.REFUSE),
    Stream.ALIASED: (Kind.SOURCE, Kind.TARGET),
}


def _unseen(expectations: Sequence[OpExpectation], regions: Sequence[Sequence[Token]]) -> bool:
    """Whether every construction whose first allocation was to fail made
    its value untouched by the failure: none of its allocations was seen."""
    firsts = [ts for e, ts in zip(expectations, regions) if e.op.kind is Kind.FAIL and e.op.args[0] == 1]
    return bool(firsts) and all(Token(Piece.DRIVER, "= made\n") in ts for ts in firsts)


def _judge(stream: Stream, expectations: Sequence[OpExpectation], regions: Sequence[Sequence[Token]],
           finished: int, shape: Optional[Shape]) -> Tuple[Optional[Difference], Optional[Why], Optional[int], int]:
    """One stream's first difference, or why an operation of it was not
    judged and which; and how many operations it judged."""
    why: Optional[Why] = None
    why_at: Optional[int] = None
    judged = 0
    kinds = JUDGED_BY.get(stream)
    if stream is Stream.FAILURE and _unseen(expectations, regions[:finished]):
        # The failing constructions cannot be judged; the throwing copies still are.
        kinds, why = (Kind.REFUSE,), Why.ALLOCATIONS_UNSEEN
    for e, ts in zip(expectations, regions):
        if kinds is not None and e.op.kind not in kinds:
            continue
        if stream is Stream.RELEASE and e.op.kind in (Kind.FAIL, Kind.REFUSE) and \
                "= made\n" not in e.lines_for(shape):
            continue  # no pointer came into being, so none is released: what it writes is the failure's
        judged += 1
        partial = e.index >= finished
        want = tokens("".join(e.lines_for(shape)))
        if stream is Stream.FAILURE:
            made = "= made\n" in e.lines_for(shape)
            difference = _difference(e, _failure_view(want, made), _failure_view(ts, made), partial)
        elif stream is Stream.ALIASED:
            difference, op_why = _aliased(e, ts, partial)
            if op_why is not None and why is None:
                why, why_at = op_why, e.index
        else:
            destroyed = [t.text for t in ts if t.piece is Piece.TRACED]
            difference = _difference(e, _view(stream, want, e.released, destroyed),
                                     _view(stream, ts, e.released, destroyed), partial)
        if difference is not None:
            return difference, None, None, judged
    return None, why, why_at, judged


def compare(s: Script, stdout: bytes, ended_normally: bool) -> Comparison:
    """Judges the driver's output for script s, each stream of s's group on
    its own: the first difference of each, or why it was not judged.
    ended_normally: the run exited with status 0 by itself (not killed, not
    stopped at a limit). A run whose output stops short of "@@ end" is
    judged up to the operation that was running, that one as far as it got;
    a stream with no difference by then is not judged."""
    split = _split(s, stdout)
    expectations = expected(s)
    regions = [tokens(r) for r in split.regions]
    finished = len(regions) if split.complete else max(0, len(regions) - 1)
    stop: Optional[Stop] = None
    if not split.complete:
        running = len(regions) - 1 if regions else None
        stop = Stop(running, "(before the first operation)" if running is None else s.ops[running].statement(),
                    ended_normally)
    elif not ended_normally:
        stop = Stop(None, "(after the last operation)", ended_normally)
    shape = _learn_shape(expectations, regions[:finished]) if s.group is Group.FAILURE else None

    results: List[StreamResult] = []
    for stream in s.streams:
        if stream is Stream.BALANCE:
            difference, why, why_at, judged = _balance(expectations, regions, split.complete), None, None, 1
        else:
            difference, why, why_at, judged = _judge(stream, expectations, regions, finished, shape)
        if difference is not None:
            results.append(StreamResult(stream, Verdict.DIFFERS, difference))
        elif not split.complete:
            results.append(StreamResult(stream, Verdict.NOT_JUDGED, why=Why.OUTPUT_STOPPED,
                                        at=stop.index if stop else None))
        elif why is not None:
            results.append(StreamResult(stream, Verdict.NOT_JUDGED, why=why, at=why_at))
        elif judged == 0:
            results.append(StreamResult(stream, Verdict.NOT_JUDGED, why=Why.NO_OPERATION))
        else:
            results.append(StreamResult(stream, Verdict.HOLDS))
    return Comparison(s.group, tuple(results), stop, shape)


def merge(comparisons: Sequence[Comparison]) -> Tuple[StreamResult, ...]:
    """One result for each stream of the comparisons, in the order first
    seen: the first that differs, else the first not judged, else holds."""
    out: Dict[Stream, StreamResult] = {}
    for c in comparisons:
        for r in c.results:
            kept = out.get(r.stream)
            if kept is None or kept.verdict is Verdict.HOLDS and r.verdict is not Verdict.HOLDS or \
                    kept.verdict is Verdict.NOT_JUDGED and r.verdict is Verdict.DIFFERS:
                out[r.stream] = r
    return tuple(out.values())


# The interface: notes, never judged.

@dataclass(frozen=True)
class Note:
    name: str
    value: str
    text: str  # where the interface differs from this project's pointer's


_NOTE_TEXTS = {
    ("default_constructor", "yes"): "has a default constructor (this project's holder always has a value)",
    ("copy_noexcept", "no"): "the copy constructor is not noexcept",
    ("assign_noexcept", "no"): "the copy assignment is not noexcept",
    ("arrow_noexcept", "no"): "operator-> is not noexcept",
    ("arrow_noexcept", "absent"): "operator-> cannot be called on a const counted_ptr",
    ("count_noexcept", "no"): "count() is not noexcept",
    ("count_noexcept", "absent"): "count() cannot be called on a const counted_ptr",
    ("star", "reference"): "operator* does not return a copy of the value (this project's returns T by value)",
    ("star", "another"): "operator* does not return a copy of the value (this project's returns T by value)",
    ("star", "absent"): "operator* cannot be called on a const counted_ptr",
    ("assign_returns", "another"): "the copy assignment does not return counted_ptr& (this project's returns *this "
                                   "by reference)",
    ("move", "hands_over"): "moving a holder hands its value over instead of sharing it (this project's pointer "
                            "has no move operations)",
}


def interface_notes(stdout: bytes) -> Tuple[Note, ...]:
    """The notes of an interface script's output: one for each way the
    interface differs from this project's pointer's."""
    notes: List[Note] = []
    for m in re.finditer(r"^= interface (\w+) (\w+)$", stdout.decode("utf-8", errors="replace"), re.MULTILINE):
        name, value = m.groups()
        if (name, value) in PROJECT_INTERFACE:
            continue
        if name == "count_type":
            text = f"count() returns {value.replace('_', ' ')}, not int" if value != "another" else \
                "count() returns another type, not int"
        else:
            text = _NOTE_TEXTS.get((name, value), f"{name.replace('_', ' ')}: {value.replace('_', ' ')}")
        notes.append(Note(name, value, text))
    return tuple(notes)


# Leaks.

GROWTH_THRESHOLD_KIB = 512
SMALLEST_BLOCK = 32  # bytes that the C library's allocator takes for the smallest block


@dataclass(frozen=True)
class Growth:
    verdict: Verdict  # DIFFERS: the peak grew with N, so something leaks at each repetition
    growth_kib: int
    bytes_per_repetition: float
    threshold_kib: int


def judge_growth(small_kib: int, large_kib: int, n_small: int, n_large: int) -> Growth:
    """Whether a growth pattern's peak resident memory (ru_maxrss, KiB) grew
    from n_small repetitions to n_large; not judged when the smallest block
    leaked at each repetition would not reach twice the threshold."""
    growth = large_kib - small_kib
    per = growth * 1024 / (n_large - n_small) if n_large != n_small else 0.0
    if SMALLEST_BLOCK * (n_large - n_small) < 2 * GROWTH_THRESHOLD_KIB * 1024:
        verdict = Verdict.NOT_JUDGED
    else:
        verdict = Verdict.DIFFERS if growth > GROWTH_THRESHOLD_KIB else Verdict.HOLDS
    return Growth(verdict, growth, per, GROWTH_THRESHOLD_KIB)
