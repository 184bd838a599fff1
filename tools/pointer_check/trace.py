"""The demonstration's output read as the lines it is made of, and each of
its differences from the reference run charged to the one behaviour whose
lines differ. Pure functions; nothing here runs anything.

A trace is read as tokens:

- traced: "Arg ctor N", "Cpy ctor N", "Destor N", each with its line end:
  what Tracer writes (the values' constructions, copies and destructions);
- figure: a line of the driver that shows a number it read from a holder,
  "cp1.cnt: 1", "refcount[3]: 5", "cp2->val: 99": its label belongs to the
  trace, its figure to what the holders share (counts);
- banner: the driver's two banners, which begin with a line end and end
  without one;
- own: anything else, up to the end of its line or the next token that
  starts on it: what the pointer writes itself (its release message, or
  anything it should not write).

So a release message with a trailing space, or one written at the wrong
moment, is a difference in the pointer's own lines only (release
messages), a wrong count one in figures only (counts), and a missing copy
or destruction one in the traced lines and labels (exact trace); a fault
costs the behaviour its lines belong to, not every behaviour that reads the
trace.

    tokens = read(output)
    problems = charged(read(reference), tokens)   # {Stream: Difference}
    segments = pause_segments(tokens)             # the output between pauses
"""
import difflib
import enum
import re
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple


class Kind(enum.Enum):
    TRACED = "traced"
    FIGURE = "figure"
    BANNER = "banner"
    OWN = "own"


@dataclass(frozen=True)
class Token:
    kind: Kind
    text: str  # exactly as written
    label: str  # traced: "Destor "; figure: "refcount[3]: "; banner and own: the text
    number: Optional[int]  # the traced value or the figure
    line: int  # the line of the output it starts on, from 1

    @property
    def shape(self) -> str:
        """The token with its figure left out: what the trace itself says."""
        if self.kind is Kind.FIGURE:
            return f"{self.label}#"
        return self.text


TRACED = re.compile(r"(Arg ctor |Cpy ctor |Destor )(-?\d+)\n")
# The driver's lines that show a figure read from a holder, longest first
# so that "cp1 refcount: " is never read as "refcount: ".
FIGURE_LABELS = ("cp1 refcount: ", "cp3 refcount: ", "cp4 refcount: ", "(*cp1).val: ", "cp1->val: ", "cp2->val: ",
                 "cp3->val: ", "cp1.cnt: ", "cp2.cnt: ", "cp3.cnt: ", "refcount: ")
FIGURE = re.compile("(" + "|".join(re.escape(label) for label in FIGURE_LABELS) + r"|refcount\[\d+\]: )(-?\d+)\n")
BANNERS = ("\nThat's what f1() does.", "\nDid resize(0,counted_ptr<String>")
BANNER = re.compile("|".join(re.escape(b) for b in BANNERS))
COUNT_LABEL = re.compile(r"(cnt: |refcount(\[\d+\])?: )$")


def _token_at(text: str, at: int, line: int) -> Optional[Token]:
    m = TRACED.match(text, at)
    if m:
        return Token(Kind.TRACED, m.group(0), m.group(1), int(m.group(2)), line)
    m = FIGURE.match(text, at)
    if m:
        return Token(Kind.FIGURE, m.group(0), m.group(1), int(m.group(2)), line)
    m = BANNER.match(text, at)
    if m:
        return Token(Kind.BANNER, m.group(0), m.group(0), None, line)
    return None


def read(text: str) -> List[Token]:
    """The tokens of a trace, in order; together they are the whole text."""
    tokens: List[Token] = []
    at, line = 0, 1
    while at < len(text):
        token = _token_at(text, at, line)
        if token is None:
            end = at + 1
            while end < len(text) and text[end - 1] != "\n" and _token_at(text, end, line) is None:
                end += 1
            chunk = text[at:end]
            token = Token(Kind.OWN, chunk, chunk, None, line)
        tokens.append(token)
        at += len(token.text)
        line += token.text.count("\n")
    return tokens


class Stream(enum.Enum):
    """Which behaviour a difference of the trace is charged to."""
    TRACE = "exact trace"  # the traced lines and the driver's labels and banners
    FIGURES = "counts"  # the figures read from holders
    OWN = "release messages"  # what the pointer writes itself


@dataclass(frozen=True)
class Difference:
    line: int  # of the output under judgement; past its end when the output stopped short
    expected: str  # as shown: quoted, or "(the end of the output)"
    got: str

    def __str__(self) -> str:
        return f"line {self.line}: expected {self.expected}, got {self.got}"


NOTHING = "nothing there"  # what a difference expected where a line was written that does not belong
SHOWN = 200  # characters of a line shown in a difference


def shown(text: Optional[str]) -> str:
    """A piece of output as a verdict shows it: quoted, control characters
    escaped, cut short when long, and a missing line end said."""
    if text is None:
        return "(the end of the output)"
    body, end = (text[:-1], "") if text.endswith("\n") else (text, " (no line end)")
    if body.startswith("\n"):
        body, end = body[1:], end + " (after an empty line)"
    body = escaped(body)
    if len(body) > SHOWN:
        end = f"... ({len(body)} characters in all, in the log)" + end
        body = body[:SHOWN]
    return f'"{body}"' + end


def escaped(text: str) -> str:
    """`text` with every control character (a line end too) written as an
    escape, so that nothing a student's program wrote can move a terminal's
    cursor or colour the instructor's screen."""
    return "".join(c if c.isprintable() or c == " " else repr(c)[1:-1] for c in text)


@dataclass(frozen=True)
class _Keyed:
    key: str  # what is compared
    token: Token
    where: str = ""  # the lines around it, as shown, when its place is part of what is compared


def _first(expected: Sequence[_Keyed], got: Sequence[_Keyed], end: int, stopped: bool) -> Optional[Difference]:
    """The first difference between two keyed token sequences, or None. For
    an output that `stopped` short (its program crashed or was stopped),
    lines missing at its end are not a difference: they were never written."""
    keys_e, keys_g = [k.key for k in expected], [k.key for k in got]
    if keys_e == keys_g:
        return None
    matcher = difflib.SequenceMatcher(None, keys_e, keys_g, autojunk=False)
    ops = [o for o in matcher.get_opcodes() if o[0] != "equal"]
    if stopped and ops[0][0] == "delete" and ops[0][2] == len(expected) and ops[0][3] == len(got):
        return None
    op, e1, _, g1, _ = ops[0]
    # Of a run of equal lines, the one missing (or extra) is shown as the
    # last: "expected Destor 0, got cp3->val: 99", not "got Destor 0".
    while e1 < len(expected) and g1 < len(got) and keys_e[e1] == keys_g[g1]:
        e1, g1 = e1 + 1, g1 + 1
    want = expected[e1] if e1 < len(expected) else None
    have = got[g1] if g1 < len(got) else None
    line = have.token.line if have else end
    if op == "insert" and have:  # a line where none belongs
        return Difference(line, NOTHING, shown(have.token.text) + have.where)
    if want and have and want.token.text == have.token.text and want.where:
        return Difference(line, shown(want.token.text) + want.where, shown(have.token.text) + have.where)
    return Difference(line, shown(want.token.text if want else None), shown(have.token.text if have else None))


def _trace_keys(tokens: Sequence[Token]) -> List[_Keyed]:
    return [_Keyed(t.shape, t) for t in tokens if t.kind is not Kind.OWN]


def _figure_keys(tokens: Sequence[Token]) -> List[_Keyed]:
    return [_Keyed(t.text, t) for t in tokens if t.kind is Kind.FIGURE]


def _figures_first(expected: Sequence[Token], got: Sequence[Token], end: int, stopped: bool) -> Optional[Difference]:
    """The first figure that differs, among the figures whose lines stand in
    the same place in both traces (a figure's line missing or added is the
    trace's difference, not the figures')."""
    want = [t for t in expected if t.kind is Kind.FIGURE]
    have = [t for t in got if t.kind is Kind.FIGURE]
    matcher = difflib.SequenceMatcher(None, [t.label for t in want], [t.label for t in have], autojunk=False)
    for block in matcher.get_matching_blocks():
        for i in range(block.size):
            w, h = want[block.a + i], have[block.b + i]
            if w.number != h.number:
                return Difference(h.line, shown(w.text), shown(h.text))
    return None


def _own_keys(tokens: Sequence[Token]) -> List[_Keyed]:
    """The pointer's own lines, each with the shape of the line before it: a
    release message is right only where it stands (after the line before
    the release, so before the released value's own destructor line), not
    anywhere in the run."""
    keyed = []
    for i, t in enumerate(tokens):
        if t.kind is not Kind.OWN:
            continue
        before = next((u for u in reversed(tokens[:i]) if u.kind is not Kind.OWN), None)
        where = f" after {shown(before.text) if before else 'the start of the output'}"
        keyed.append(_Keyed(f"{before.shape if before else ''}\0{t.text}", t, where))
    return keyed


def end_line(tokens: Sequence[Token]) -> int:
    """The line just past the last one of the output."""
    if not tokens:
        return 1
    last = tokens[-1]
    return last.line + last.text.count("\n") + (0 if last.text.endswith("\n") else 1)


def charged(expected: Sequence[Token], got: Sequence[Token], stopped: bool = False) -> Dict[Stream, Difference]:
    """The first difference of each stream of the trace: the traced lines
    with the driver's labels and banners, the figures, the pointer's own
    lines. Empty when the trace is the expected one. For the output of a run
    that `stopped` short, its last line, cut off where it stopped, and the
    lines it never wrote are left out: only what it did write is judged."""
    if stopped and got and not got[-1].text.endswith("\n") and got[-1].kind is Kind.OWN:
        got = got[:-1]
    end = end_line(got)
    found: Dict[Stream, Difference] = {}
    for stream, keys in ((Stream.TRACE, _trace_keys), (Stream.OWN, _own_keys)):
        d = _first(keys(expected), keys(got), end, stopped)
        if d is not None:
            found[stream] = d
    figures = _figures_first(expected, got, end, stopped)
    if figures is not None:
        found[Stream.FIGURES] = figures
    return {s: found[s] for s in Stream if s in found}


def is_count(token: Token) -> bool:
    """A figure that is a use count (not a value read through -> or *)."""
    return token.kind is Kind.FIGURE and bool(COUNT_LABEL.search(token.label))


# Where each of the five pauses stands: right after the token that ends the
# part of the run before it, the n-th (from 1) token of that label.
PAUSE_ANCHORS: Tuple[Tuple[str, int], ...] = (
    (BANNERS[0], 1),
    ("refcount: ", 1),
    ("refcount[9]: ", 1),
    ("refcount[9]: ", 2),
    (BANNERS[1], 1),
)


def pause_segments(tokens: Sequence[Token]) -> List[str]:
    """The output of a run with no input cut where its pauses stand: the
    text before pause 1, between pauses 1 and 2, ..., after pause 5. A run
    that ended before a pause yields fewer: what it wrote up to its first
    missing pause is the last segment."""
    segments: List[str] = []
    current: List[str] = []
    anchors = list(PAUSE_ANCHORS)
    seen: Dict[str, int] = {}
    for t in tokens:
        current.append(t.text)
        if t.kind in (Kind.FIGURE, Kind.BANNER):
            seen[t.label] = seen.get(t.label, 0) + 1
            if anchors and anchors[0] == (t.label, seen[t.label]):
                anchors.pop(0)
                segments.append("".join(current))
                current = []
    segments.append("".join(current))
    return segments


def traced_alive(tokens: Sequence[Token]) -> Tuple[Dict[int, int], List[int]]:
    """For each traced value, how many of its elements the trace leaves
    alive; and the values destroyed more often than made, in order seen."""
    alive: Dict[int, int] = {}
    over: List[int] = []
    for t in tokens:
        if t.kind is Kind.TRACED and t.number is not None:
            alive[t.number] = alive.get(t.number, 0) + (-1 if t.label == "Destor " else 1)
            if alive[t.number] < 0 and t.number not in over:
                over.append(t.number)
    return alive, over


def shapes(text: str) -> List[str]:
    """The trace of `text` with its figures left out: what two runs of one
    header must share, whatever a count read from freed memory says."""
    return [t.shape for t in read(text)]
