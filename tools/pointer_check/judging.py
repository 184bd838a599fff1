"""Judging: from what the runs of a header's programs showed to whether each
behaviour holds. Pure functions of observations made outside the
sandboxes, held against expectations that exist only outside them (the
reference run, the check's own model of a pointer); nothing here runs or
prints anything, and nothing a student's process says about passing is
read.

Each behaviour's judgement is one of three marks: it holds, it does not
(with the first difference or failing observation of each probe that shows
it), or it is not judged (the evidence it needs could not be had, and why:
that is never counted as a fault of the behaviour).
"""
import difflib
import enum
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

from . import trace as T
from .endings import Cause, Ending, Exited, OverLimit, Signalled, Stopped, describe, ended_by_itself, hangs


class Mark(enum.Enum):
    HOLDS = "holds"
    FAILS = "DOES NOT"
    NOT_JUDGED = "NOT JUDGED"


@dataclass(frozen=True)
class Reason:
    """Why a behaviour does not hold, or is not judged: what was observed
    where, in a line or two."""
    where: str  # the probe: "the run with no input", "the operation script"
    said: str  # the first difference or the failing observation
    # What the program lost when it was stopped (its unflushed output), and
    # where its output stopped; empty when it ended by itself.
    lost: str = ""
    ending: Optional[Ending] = None  # how the run ended, where that is the point

    def __str__(self) -> str:
        return f"{self.where}: {self.said}" + (f" ({self.lost})" if self.lost else "")

    @property
    def crashed(self) -> bool:
        return isinstance(self.ending, Signalled)


@dataclass(frozen=True)
class Judgement:
    mark: Mark
    reasons: Tuple[Reason, ...] = ()

    @property
    def holds(self) -> bool:
        return self.mark is Mark.HOLDS


HOLDS = Judgement(Mark.HOLDS)


def fails(*reasons: Reason) -> Judgement:
    return Judgement(Mark.FAILS, tuple(reasons))


def not_judged(*reasons: Reason) -> Judgement:
    return Judgement(Mark.NOT_JUDGED, tuple(reasons))


def combined(parts: Sequence[Judgement]) -> Judgement:
    """One behaviour's judgement from the judgements of its probes: it fails
    if any fails (with every failing probe's reasons), else it is not
    judged if any could not be, else it holds."""
    failing = [r for p in parts if p.mark is Mark.FAILS for r in p.reasons]
    if failing:
        return fails(*failing)
    unjudged = [r for p in parts if p.mark is Mark.NOT_JUDGED for r in p.reasons]
    return not_judged(*unjudged) if unjudged else HOLDS


# --- runs of the demonstration -----------------------------------------------

@dataclass(frozen=True)
class Output:
    """One run of a program as seen from outside its sandbox."""
    out: str
    err: str
    ending: Ending
    writes: Optional[int] = None  # writes to standard output, where they were counted
    pieces: Tuple[int, ...] = ()  # the length of each of those writes, in order
    note: str = ""  # words to add to how it ended (the limit it most likely met)
    seconds: float = 0.0  # its real time, to its end or to its kill

    @property
    def ended(self) -> str:
        return describe(self.ending) + self.note

    @property
    def stopped(self) -> bool:
        """It did not end by itself: what it had not flushed was lost."""
        return not ended_by_itself(self.ending)


def cut_short(ending: Ending) -> bool:
    """The check stopped the run itself (it was stopping, or the header's
    time was spent), not for anything the program did: what it would have
    shown was never seen."""
    return isinstance(ending, Stopped) and ending.cause is not Cause.LEFT_WAITING


def unseen(where: str, ending: Ending) -> Judgement:
    return not_judged(Reason(where, f"it {describe(ending)}", ending=ending))


def stopped_words(run: Output) -> str:
    """For a run that did not end by itself: how it ended and where its
    output stopped; what it had written but not flushed is lost with it."""
    if not run.stopped:
        return ""
    lines = run.out.splitlines()
    where = f"its output stopped at line {len(lines)}, after {T.shown(lines[-1])}" if lines \
        else "nothing of its output reached the check"
    lost = "; what it had not yet flushed was lost" if not isinstance(run.ending, Stopped) else ""
    return f"it {describe(run.ending)}; {where}{lost}"


QUIET = "the run with no input"


def trace_streams(reference: str, quiet: Output) -> Dict[T.Stream, Judgement]:
    """What the run with no input says of each stream of the trace: each
    stream's first difference from the reference run, the others holding;
    for a run that stopped short, what it did write is judged and the rest
    is not judged (unless a difference shows first)."""
    expected, got = T.read(reference), T.read(quiet.out)
    differences = T.charged(expected, got, stopped=quiet.stopped)
    found: Dict[T.Stream, Judgement] = {}
    for stream in T.Stream:
        if stream in differences:
            found[stream] = fails(Reason(QUIET, f"its output leaves the reference run at {differences[stream]}"))
        elif quiet.stopped:
            found[stream] = not_judged(Reason(QUIET, "the rest of the run was never written", stopped_words(quiet)))
        else:
            found[stream] = HOLDS
    return found


def quiet_run(quiet: Output) -> Judgement:
    """The run with no input exits by itself with status 0 and writes nothing
    on standard error."""
    if cut_short(quiet.ending):
        return unseen(QUIET, quiet.ending)
    problems = []
    if not (isinstance(quiet.ending, Exited) and quiet.ending.status == 0):
        problems.append(Reason(QUIET, f"the demonstration {quiet.ended}, not with status 0",
                               stopped_words(quiet), quiet.ending))
    if quiet.err:
        problems.append(Reason(QUIET, f"it wrote on standard error: {T.shown(first_line(quiet.err))}"))
    return fails(*problems) if problems else HOLDS


def first_line(text: str) -> str:
    line, end, _ = text.partition("\n")
    return line + end


def unwritable_output(runs: Dict[str, Output], report: str) -> Judgement:
    """Where standard output cannot be written (a full device, a closed
    descriptor), the demonstration says so on standard error and exits with
    status 1."""
    problems = []
    for where, run in runs.items():
        if cut_short(run.ending):
            return unseen(f"the run with {where}", run.ending)
        if not (isinstance(run.ending, Exited) and run.ending.status == 1) or run.err != report:
            problems.append(Reason(f"the run with {where}",
                                   f"the demonstration {describe(run.ending)} and wrote {T.shown(run.err or None)} "
                                   f"on standard error, not {T.shown(report)} and status 1"))
    return fails(*problems) if problems else HOLDS


def buffering(quiet: Output, pause_writes: Sequence[Optional[int]], reference: str = "") -> Judgement:
    """Lines are not flushed one by one: with no input the output is cut
    into writes only where the first pause flushes it and where the run
    ends; and through pipes, with keys typed, each pause adds one write
    (the flush that the pause makes). Judged by where and how often it
    writes, whatever the text; `pause_writes` holds the writes counted so
    far at each pause, None where they could not be counted."""
    if quiet.writes is None or cut_short(quiet.ending):
        return not_judged(Reason(QUIET, "its writes could not be counted"))
    problems = []
    cut = _early_cut(quiet, reference)
    if cut is not None:
        problems.append(Reason(QUIET, f"it wrote its output in {quiet.writes} pieces: it flushed it {cut}, where "
                                      "it only goes on"))
    elif quiet.stopped and not quiet.out:
        return not_judged(Reason(QUIET, "it never wrote its output", stopped_words(quiet)))
    # Between two pauses, one write: the flush at the later pause. (What it
    # writes before its first pause may hold writes of its own elsewhere, a
    # file of its own say: only the writes from pause to pause are held.)
    for k in range(1, len(pause_writes)):
        before, now = pause_writes[k - 1], pause_writes[k]
        if before is not None and now is not None and now - before > 1:
            problems.append(Reason("the run through pipes, a key at each pause",
                                   f"it made {now - before} writes between pause {k} and pause {k + 1}, where the "
                                   "pause alone flushes its output once"))
            break
    return fails(*problems) if problems else HOLDS


def _early_cut(quiet: Output, reference: str) -> Optional[str]:
    """Where, if anywhere, the run with no input flushed its output other
    than at its first pause or at its end (the end of what matches the
    reference run's end: a line written after it, at exit, makes a write
    of its own without any line having been flushed early)."""
    pieces = quiet.pieces or ((len(quiet.out.encode("utf-8", "surrogateescape")),) if quiet.writes == 1 else ())
    if not pieces:
        return None
    tokens = T.read(quiet.out)
    text = quiet.out.encode("utf-8", "replace")
    ends, at = set(), 0
    for t in tokens:
        at += len(t.text.encode("utf-8", "replace"))
        ends.add(at)
    allowed = {len(text)}
    segments = T.pause_segments(tokens)
    if len(segments) > 1:
        allowed.add(len(segments[0].encode("utf-8", "replace")))
    if reference:
        expected = T.read(reference)
        matcher = difflib.SequenceMatcher(None, [t.shape for t in expected], [t.shape for t in tokens],
                                          autojunk=False)
        blocks = [b for b in matcher.get_matching_blocks() if b.size]
        if blocks and blocks[-1].a + blocks[-1].size == len(expected):
            matched = blocks[-1].b + blocks[-1].size
            allowed.add(sum(len(t.text.encode("utf-8", "replace")) for t in tokens[:matched]))
    position = 0
    for size in pieces[:-1]:
        position += size
        if position not in allowed:
            line = text[:position].count(b"\n") + (0 if text[:position].endswith(b"\n") else 1)
            last = text[:position].decode("utf-8", "replace").splitlines(keepends=True)[-1:] or [""]
            return f"after line {line} ({T.shown(last[0])})"
    return None


# --- the pauses ----------------------------------------------------------------

@dataclass(frozen=True)
class Wait:
    """What a program had shown when it was next seen waiting for a key."""
    shown: str
    writes: Optional[int] = None


@dataclass(frozen=True)
class ConsoleRun:
    """A run driven at a console (through pipes or a terminal) by a plan:
    the waits it was seen in, what it wrote after the plan's last step, its
    ending."""
    waits: Tuple[Wait, ...]
    rest: str
    ending: Ending
    seconds: float = 0.0  # its real time, to its end or to its kill


@dataclass(frozen=True)
class Plan:
    """What is typed at each wait; None ends the input there. `releases` is
    how many pauses each step lets through (a line of k keys releases k + 1
    pauses), so that the waits expected after it are known."""
    name: str  # as a verdict names it: "a key at each pause"
    steps: Tuple[Optional[str], ...]
    releases: Tuple[int, ...]


def expected_waits(plan: Plan, segments: Sequence[str]) -> Tuple[List[str], str]:
    """What a run with this plan must show at each wait, and after its last
    step, from the output of the header's own run with no input cut at its
    pauses (`segments`: before pause 1, ..., after the last pause it reached).
    A step that ends the input makes every later pause return at once, so the
    rest is all that follows; a line of k keys lets k + 1 pauses through."""
    pauses = len(segments) - 1
    waits: List[str] = []
    shown_upto = 0  # segments shown so far
    next_pause = 1  # the pause the program waits at next
    for step, releases in zip(plan.steps, plan.releases):
        if next_pause > pauses:
            break
        waits.append("".join(segments[shown_upto:next_pause]))
        shown_upto = next_pause
        if step is None:
            break
        next_pause += releases
    return waits, "".join(segments[shown_upto:])


def console_run(plan: Plan, medium: str, run: ConsoleRun, quiet: Output) -> Judgement:
    """One console run against the header's own run with no input: at each
    pause it shows everything written before it and waits, one key a pause,
    and it ends as that run did, with the same output. When that run did not
    end by itself, only what it flushed before it stopped is known of it:
    what it wrote before its first pause; the console run is held to that."""
    where = f"the run at {medium}, {plan.name}"
    if cut_short(run.ending):
        return unseen(where, run.ending)
    segments = T.pause_segments(T.read(quiet.out))
    if quiet.stopped:
        if len(segments) < 2:
            return HOLDS  # nothing reached the first pause: not judged, said by pauses()
        if not run.waits or T.shapes(run.waits[0].shown) != T.shapes(segments[0]):
            shown = run.waits[0].shown if run.waits else run.rest
            return fails(Reason(where, f"at pause 1 it had shown {_differing(segments[0], shown)}"))
        return HOLDS
    waits, rest = expected_waits(plan, segments)
    for k, expected in enumerate(waits):
        if k >= len(run.waits):
            return fails(Reason(where, f"it did not wait at pause {k + 1} (after {T.shown(_tail(expected))}); it "
                                       f"{describe(run.ending)}", ending=run.ending))
        shown = run.waits[k].shown
        if T.shapes(shown) != T.shapes(expected):
            return fails(Reason(where, f"at pause {k + 1} it had shown {_differing(expected, shown)}"))
    if len(run.waits) > len(waits):
        return fails(Reason(where, f"it waited for a key {len(run.waits) - len(waits)} more time(s) than its pauses, "
                                   f"after {T.shown(_tail(''.join(w.shown for w in run.waits)))}"))
    if T.shapes(run.rest) != T.shapes(rest):
        return fails(Reason(where, f"after the last key it wrote {_differing(rest, run.rest)}"))
    if run.ending != quiet.ending:
        return fails(Reason(where, f"it {describe(run.ending)}, where the run with no input "
                                   f"{describe(quiet.ending)}"))
    return HOLDS


def _tail(text: str) -> str:
    lines = text.splitlines(keepends=True)
    return lines[-1] if lines else text


def _differing(expected: str, got: str) -> str:
    """Where `got` first leaves `expected`: the line, and that line of each."""
    at = 0
    while at < min(len(expected), len(got)) and expected[at] == got[at]:
        at += 1
    start = got.rfind("\n", 0, at) + 1
    line = got[:start].count("\n") + 1

    def line_from(text: str) -> Optional[str]:
        if start >= len(text):
            return None
        end = text.find("\n", start)
        return text[start:] if end < 0 else text[start:end + 1]

    return f"at line {line} {T.shown(line_from(got))} where {T.shown(line_from(expected))} belongs"


def keys_ahead(run: Output, quiet: Output) -> Judgement:
    """Keys typed ahead of the pauses change nothing: the run writes what the
    run with no input writes and ends as it does."""
    where = "the run with keys typed ahead"
    if cut_short(run.ending):
        return unseen(where, run.ending)
    if quiet.stopped:  # only what it wrote before its first pause is known of it
        first = T.pause_segments(T.read(quiet.out))[0]
        if T.shapes(run.out[:len(first)]) != T.shapes(first):
            return fails(Reason(where, f"it wrote {_differing(first, run.out)}, where the run with no input did not"))
        return HOLDS
    if T.shapes(run.out) != T.shapes(quiet.out):
        return fails(Reason(where, f"it wrote {_differing(quiet.out, run.out)}, where the run with no input did not"))
    if run.ending != quiet.ending or run.err != quiet.err:
        return fails(Reason(where, f"it {describe(run.ending)}, where the run with no input {describe(quiet.ending)}"))
    return HOLDS


# --- a failing allocation -----------------------------------------------------

@dataclass(frozen=True)
class FaultRun:
    failing: int  # the allocation made to fail, from 1
    run: Output


def unaffected(fault: FaultRun, quiet: Output) -> bool:
    """The run is the run with no input: the allocation it was to fail was
    never made (or failed where the program never saw it)."""
    return T.shapes(fault.run.out) == T.shapes(quiet.out) and fault.run.err == quiet.err and \
        fault.run.ending == quiet.ending


def unwinding(fault: FaultRun, quiet: Output, report: str) -> Optional[str]:
    """What is wrong with one run whose allocation `fault.failing` failed,
    held to the header's own run with no input: status 1, the library's
    report alone on standard error, and its output that run's up to some
    point, then only destructor lines and the header's own release
    messages. None when nothing is."""
    run = fault.run
    problems = []
    if not (isinstance(run.ending, Exited) and run.ending.status == 1):
        problems.append(f"the demonstration {run.ended}, not with status 1")
    said = run.err[:-len(report)] if run.err.endswith(report) else None
    if said is None or not quiet.err.startswith(said):
        problems.append(f"standard error was {T.shown(run.err or None)}, not {T.shown(report)}" +
                        (" after what the run with no input writes there" if quiet.err else ""))
    own = T.read(quiet.out)
    got = T.read(run.out)
    releases = {t.text for t in own if t.kind is T.Kind.OWN} or {"Destructing counted pointer\n"}
    common = 0
    while common < min(len(own), len(got)) and own[common].shape == got[common].shape:
        common += 1
    # The failure may fall inside what the run with no input wrote as one
    # token: back off to where the unwinding could have begun.
    for start in range(common, -1, -1):
        rest = got[start:]
        if all((t.kind is T.Kind.TRACED and t.label == "Destor ") or (t.kind is T.Kind.OWN and t.text in releases)
               for t in rest):
            break
    else:
        start = -1
    if start < 0:
        token = got[common] if common < len(got) else None
        problems.append(f"at line {token.line if token else T.end_line(got)} of its output it leaves the run with "
                        f"no input with {T.shown(token.text if token else None)}, which is neither a destructor line "
                        f"nor its release message")
    alive, over = T.traced_alive(got)
    alive_quiet, over_quiet = T.traced_alive(own)
    twice = [v for v in over if v not in over_quiet]
    if twice:
        problems.append(f"a Tracer {twice[0]} is destroyed more often than it was made")
    return "; ".join(problems) if problems else None


def left_alive(output: str, allowed: Optional[str] = None) -> Optional[str]:
    """The traced elements that `output` shows made and never destroyed,
    beyond what `allowed` (the run with no input) leaves alive itself; None
    when there are none."""
    alive, _ = T.traced_alive(T.read(output))
    before = T.traced_alive(T.read(allowed))[0] if allowed is not None else {}
    left = {v: n - max(0, before.get(v, 0)) for v, n in alive.items()}
    named = [f"{n} Tracer {v}" for v, n in sorted(left.items()) if n > 0]
    return "never destroyed: " + ", ".join(named) if named else None


# --- the verdict --------------------------------------------------------------

@dataclass
class Verdict:
    verdict: str  # PASS, FAIL, INCOMPLETE, DOES NOT BUILD, NO HEADER
    judgements: Dict[str, Judgement] = field(default_factory=dict)  # by behaviour, in the behaviours' order
    notes: List[str] = field(default_factory=list)  # the interface's differences from this project's pointer
    errors: str = ""  # the compiler's first lines, when it does not build
    # The first difference of the trace from the reference run, for the
    # table, and how the run with no input ended.
    difference: Optional[T.Difference] = None
    quiet_ending: Optional[Ending] = None
    stopped: str = ""  # how the run with no input stopped short, when it did
    standard: int = 17  # the C++ standard the header was compiled as
    # How to see a failing probe on its own: its words -> a command line.
    commands: Dict[str, str] = field(default_factory=dict)
    # The allocations its run with no input makes, as the sweep found them
    # (None: the sweep was cut short, or not run).
    allocations: Optional[int] = None
    # Each behaviour's real time, in seconds: that of the runs whose
    # observations it reads (a run that several read counts in each).
    seconds: Dict[str, float] = field(default_factory=dict)

    @property
    def quiet_words(self) -> str:
        return describe(self.quiet_ending) if self.quiet_ending is not None else "was not run"

    def whole_trace(self) -> str:
        """What is said of a trace that never leaves the reference run: a run
        that did not end by itself is never called the reference run."""
        if self.stopped:
            return f"The trace is all of the reference run, but the run with no input then {self.quiet_words}."
        return f"The trace is the reference run, byte for byte (the run with no input {self.quiet_words})."

    @property
    def failing(self) -> List[str]:
        return [name for name, j in self.judgements.items() if j.mark is Mark.FAILS]

    @property
    def unjudged(self) -> List[str]:
        return [name for name, j in self.judgements.items() if j.mark is Mark.NOT_JUDGED]


def verdict_word(judgements: Dict[str, Judgement]) -> str:
    if any(j.mark is Mark.FAILS for j in judgements.values()):
        return "FAIL"
    if any(j.mark is Mark.NOT_JUDGED for j in judgements.values()):
        return "INCOMPLETE"
    return "PASS"


__all__ = ["Mark", "Reason", "Judgement", "HOLDS", "fails", "not_judged", "combined", "Output", "ConsoleRun",
           "Wait", "Plan", "FaultRun", "Verdict", "OverLimit", "Signalled"]


# --- each behaviour's judgement from all the evidence -------------------------

# The unwritable output's report, which this project's demonstration writes.
UNWRITABLE_REPORT = "counted_ptr_demo: standard output could not be written\n"


@dataclass
class Evidence:
    """Everything observed of one header's programs, outside their sandboxes,
    with what it is held to. A probe whose program did not build, or that
    was not run, has no observation; `missing` says why."""
    reference: str  # the reference run, without its pause markers
    report: str  # what a failed allocation must make the demonstration write on standard error
    quiet: Optional[Output] = None
    keys_ahead: Optional[Output] = None
    unwritable: Dict[str, Output] = field(default_factory=dict)  # "a full device" -> run
    consoles: Dict[Tuple[str, str], ConsoleRun] = field(default_factory=dict)  # (medium, plan's name) -> run
    plans: Tuple[Plan, ...] = ()
    sweep: List[FaultRun] = field(default_factory=list)
    sweep_floor: int = 0  # allocations that every correct pointer's run makes
    sweep_note: str = ""  # where the sweep stopped short of the end, if it did
    # The operation script's streams as the check's model judged them
    # (lifecycle, release, counts, failure, aliased, balance) and the
    # memory that repeated operations left in use.
    script: Dict[str, Judgement] = field(default_factory=dict)
    growth: Optional[Judgement] = None
    missing: Dict[str, str] = field(default_factory=dict)
    notes: List[str] = field(default_factory=list)  # the interface's differences, as the driver saw them
    # The real time of the driver's runs of each of its probes (script,
    # growth), added up: their observations are judgements already.
    driver_seconds: Dict[str, float] = field(default_factory=dict)


def probe_seconds(e: Evidence) -> Dict[str, float]:
    """The real time of each probe's runs, added up, by the probes' names
    that behaviours.py gives (a probe not run here has none)."""
    return {"quiet": e.quiet.seconds if e.quiet else 0.0,
            "keys ahead": e.keys_ahead.seconds if e.keys_ahead else 0.0,
            "unwritable": sum(r.seconds for r in e.unwritable.values()),
            "consoles": sum(r.seconds for r in e.consoles.values()),
            "sweep": sum(f.run.seconds for f in e.sweep), **e.driver_seconds}


def _needs(e: Evidence, *names: str) -> Optional[Judgement]:
    """Not judged when an observation that a judgement needs is missing."""
    reasons = [Reason(name, e.missing.get(name, "it was not run")) for name in names if name in e.missing]
    return not_judged(*reasons) if reasons else None


def _script(e: Evidence, stream: str) -> Judgement:
    return e.script.get(stream) or not_judged(Reason("the operation script", e.missing.get(
        "script", "it was not run")))


def exact_trace(e: Evidence) -> Judgement:
    if e.quiet is None:
        return _needs(e, QUIET) or not_judged(Reason(QUIET, "it was not run"))
    parts = [trace_streams(e.reference, e.quiet)[T.Stream.TRACE], quiet_run(e.quiet)]
    if e.unwritable:
        parts.append(unwritable_output(e.unwritable, UNWRITABLE_REPORT))
    parts.append(_script(e, "lifecycle"))
    return combined(parts)


def counts(e: Evidence) -> Judgement:
    if e.quiet is None:
        return _needs(e, QUIET) or not_judged(Reason(QUIET, "it was not run"))
    return combined([trace_streams(e.reference, e.quiet)[T.Stream.FIGURES], _script(e, "counts")])


def release_messages(e: Evidence) -> Judgement:
    if e.quiet is None:
        return _needs(e, QUIET) or not_judged(Reason(QUIET, "it was not run"))
    return combined([trace_streams(e.reference, e.quiet)[T.Stream.OWN], _script(e, "release")])


def aliased(e: Evidence) -> Judgement:
    return _script(e, "aliased")


def pauses(e: Evidence) -> Judgement:
    if e.quiet is None:
        return _needs(e, QUIET) or not_judged(Reason(QUIET, "it was not run"))
    quiet = e.quiet
    parts = []
    reached = len(T.pause_segments(T.read(quiet.out))) - 1
    if quiet.stopped and reached >= 1:
        parts.append(not_judged(Reason(QUIET, "it did not end by itself, so its output after pause 1 (which it "
                                              "had not flushed) is not known: pauses 2 to 5 cannot be held to it",
                                       stopped_words(quiet))))
    elif reached < len(T.PAUSE_ANCHORS):
        parts.append(not_judged(Reason(QUIET, f"its run ends before pause {reached + 1}, so pauses {reached + 1} to "
                                              f"{len(T.PAUSE_ANCHORS)} cannot be seen", stopped_words(quiet))))
    for (medium, name), run in e.consoles.items():
        plan = next(p for p in e.plans if p.name == name)
        parts.append(console_run(plan, medium, run, quiet))
    if e.keys_ahead is not None:
        parts.append(keys_ahead(e.keys_ahead, quiet))
    if not e.consoles:
        parts.append(not_judged(Reason("the runs at a console", e.missing.get("consoles", "they were not run"))))
    return combined(parts)


def lines_not_flushed(e: Evidence) -> Judgement:
    if e.quiet is None:
        return _needs(e, QUIET) or not_judged(Reason(QUIET, "it was not run"))
    keyed = next((run for (medium, name), run in e.consoles.items()
                  if medium == "pipes" and name == KEY_AT_EACH_PAUSE), None)
    writes = [w.writes for w in keyed.waits] if keyed else []
    return buffering(e.quiet, writes, e.reference)


def failure_handling(e: Evidence) -> Judgement:
    if e.quiet is None:
        return _needs(e, QUIET) or not_judged(Reason(QUIET, "it was not run"))
    parts = [sweep_unwinding(e), _script(e, "failure")]
    return combined(parts)


def sweep_unwinding(e: Evidence) -> Judgement:
    """Each run with one allocation failing, held to the run with no input."""
    assert e.quiet is not None
    spent = [f for f in e.sweep if cut_short(f.run.ending)]
    sweep = [f for f in e.sweep if not cut_short(f.run.ending)]
    failed = [f for f in sweep if not unaffected(f, e.quiet)]
    if not sweep:
        why = e.missing.get("sweep", "none was run" if not spent else describe(spent[0].run.ending))
        if hangs(e.quiet.ending) or isinstance(e.quiet.ending, Stopped):
            why = f"the run with no input {describe(e.quiet.ending)}, and so would every run with an allocation " \
                  "failing"
        return not_judged(Reason("the runs with an allocation failing", why))
    early = [f for f in sweep if f.failing <= e.sweep_floor and unaffected(f, e.quiet)]
    if not failed or early:
        k = early[0].failing if early else 1
        if e.quiet.stopped:
            why = f"it ran as the run with no input does, which {describe(e.quiet.ending)} before it made this " \
                  "allocation"
        else:
            why = "it ran as if nothing had failed: the check could not make this header's allocations fail " \
                  "(they are made in a way that it does not intercept)"
        return not_judged(Reason(f"the run with allocation {k} failing", why))
    problems = []
    for f in failed:
        problem = unwinding(f, e.quiet, e.report)
        if problem:
            problems.append(Reason(f"the run with allocation {f.failing} failing", problem,
                                   stopped_words(f.run), f.run.ending))
    if problems:
        return fails(*problems)
    if spent:
        return not_judged(Reason(f"the runs with allocation {spent[0].failing} and later failing",
                                 describe(spent[0].run.ending)))
    return HOLDS


def no_leaks(e: Evidence) -> Judgement:
    if e.quiet is None:
        return _needs(e, QUIET) or not_judged(Reason(QUIET, "it was not run"))
    parts = []
    left = left_alive(e.quiet.out) if not e.quiet.stopped else None
    if left:
        parts.append(fails(Reason(QUIET, left)))
    for f in e.sweep:
        if not f.run.stopped:
            beyond = left_alive(f.run.out, e.quiet.out)
            if beyond:
                parts.append(fails(Reason(f"the run with allocation {f.failing} failing", beyond)))
    parts.append(_script(e, "balance"))
    parts.append(e.growth or not_judged(Reason("the repeated operations", e.missing.get("growth", "not run"))))
    return combined(parts)


KEY_AT_EACH_PAUSE = "a key at each pause"
# What the console runs type: each plan at a terminal and through pipes.
PLANS = (
    Plan(KEY_AT_EACH_PAUSE, ("\n",) * 5, (1,) * 5),
    Plan("a line of two keys at pause 1", ("ab\n", "\n", "\n"), (3, 1, 1)),
    *(Plan(f"end of input at pause {k}", ("\n",) * (k - 1) + (None,), (1,) * k) for k in range(1, 6)),
)
