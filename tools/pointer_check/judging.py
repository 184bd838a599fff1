"""Judging: from what the runs showed to which behaviours hold. Pure
functions of the runs' results; nothing here runs or prints anything."""
import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from . import behaviours as B
from .runs import Completed, GtestRun

UNWINDING_LINE = re.compile(r"(Destor -?\d+|Destructing counted pointer)\n")
# A banner ends without a line end, so a traced line may follow it on its line.
TRACED = re.compile(r"(Arg ctor|Cpy ctor|Destor) (-?\d+)\n")


@dataclass
class Failure:
    name: str  # a test's name, or one of the check's own runs
    reason: str = ""
    command: Optional[List[str]] = None  # shows this failure on its own
    env: Dict[str, str] = field(default_factory=dict)


@dataclass
class Difference:
    line: int
    expected: str
    got: str

    def __str__(self) -> str:
        return f"line {self.line}: expected {self.expected}, got {self.got}"


def _lines(text: str) -> List[str]:
    """The lines of text, each with its line end; the last may have none."""
    return re.findall(r"[^\n]*\n|[^\n]+$", text)


SHOWN_LINE = 200  # characters of a line shown in a difference


def first_difference(expected: str, got: str) -> Optional[Difference]:
    """The first line where `got` leaves `expected`, or None if they are equal."""
    if expected == got:
        return None
    want, have = _lines(expected), _lines(got)
    for n in range(max(len(want), len(have))):
        w = want[n] if n < len(want) else None
        g = have[n] if n < len(have) else None
        if w != g:
            return Difference(n + 1, _shown(w), _shown(g))
    return None


def _shown(line: Optional[str]) -> str:
    if line is None:
        return "(the end of the output)"
    text, end = (line[:-1], "") if line.endswith("\n") else (line, " (no line end)")
    if len(text) > SHOWN_LINE:
        end = f"... ({len(text)} characters in all, in the log)" + end
        text = text[:SHOWN_LINE]
    return f'"{text}"' + end


SHOWN_CHARACTERS = 100


def brief(text: str) -> str:
    """`text` quoted, cut short when it is long."""
    if len(text) <= SHOWN_CHARACTERS:
        return repr(text)
    return repr(text[:SHOWN_CHARACTERS]) + f"... ({len(text)} characters in all, in the log)"


def _balance(output: str) -> Tuple[Dict[str, int], List[str]]:
    """For each traced value, how many elements the output leaves alive; and
    the values destroyed more often than made, in the order seen."""
    alive: Dict[str, int] = {}
    over: List[str] = []
    for kind, value in TRACED.findall(output):
        alive[value] = alive.get(value, 0) + (-1 if kind == "Destor" else 1)
        if alive[value] < 0 and value not in over:
            over.append(value)
    return alive, over


def traced_balance(output: str, normal: Optional[str] = None) -> Optional[str]:
    """None when every traced element that the output shows made is
    destroyed exactly once and none is destroyed that was not made; with
    the output of a normal run, only what goes beyond that run's own
    imbalance counts (a leak on the normal path is a leak, not a fault of
    the unwinding)."""
    alive, over = _balance(output)
    allowed, allowed_over = _balance(normal) if normal is not None else ({}, [])
    for value in over:
        if value not in allowed_over:
            return f"a Tracer {value} is destroyed more often than made"
    extra = {v: n - max(0, allowed.get(v, 0)) for v, n in alive.items()}
    left = sorted((v for v, n in extra.items() if n > 0), key=int)
    if left:
        return "never destroyed: " + ", ".join(f"{extra[v]} Tracer {v}" for v in left)
    return None


def unwinding_problem(output: str, reference: str) -> Optional[str]:
    """None when `output` is the reference run up to some point, then only
    destructor lines and release messages."""
    common = 0
    limit = min(len(output), len(reference))
    while common < limit and output[common] == reference[common]:
        common += 1
    cuts = [common] + [i + 1 for i in range(common - 1, -1, -1) if output[i] == "\n"]
    for cut in cuts:
        rest = output[cut:]
        if all(UNWINDING_LINE.fullmatch(line) for line in _lines(rest)):
            return None
    line = output[:common].count("\n") + 1
    after = output[common:].split("\n")[0]
    if len(after) > SHOWN_LINE:
        after = after[:SHOWN_LINE] + f"... ({len(after)} characters)"
    return f'at line {line} of its output it leaves the reference run with "{after}", which is neither ' \
           f"a destructor line nor a release message"


@dataclass
class FaultRun:
    """One run of the fault-injecting demonstration."""
    failing: int  # 0: none fails
    completed: Completed
    allocations: Optional[int]  # from its report; None when it left none
    live: Optional[int]


def judge_failing_run(run: FaultRun, reference: str, report: str) -> Tuple[List[str], Optional[str]]:
    """What is wrong with one run whose allocation `run.failing` failed,
    against the output of a run in which none fails: (failure handling's
    problems, no leaks' problem or None). Elements that the run in which
    none fails leaves alive, or destroys twice, are that run's fault (no
    leaks, exact trace), not the unwinding's."""
    c = run.completed
    problems = []
    if c.status != 1:
        problems.append(c.ended + ", not with status 1")
    err = c.text("err")
    if err != report:
        problems.append(f"standard error was {brief(err)}, not {report!r}")
    out = c.text("out")
    for problem in (unwinding_problem(out, reference), traced_balance(out, reference)):
        if problem:
            problems.append(problem)
    if run.live is None:
        leak = "the run ended before it could count its blocks"
    elif run.live != 0:
        leak = f"{run.live} block(s) left"
    else:
        leak = None
    return problems, leak


@dataclass
class Outcome:
    behaviour: B.Behaviour
    failures: List[Failure] = field(default_factory=list)

    @property
    def holds(self) -> bool:
        return not self.failures


def gtest_failures(run: Optional[GtestRun], command: List[str], env: Dict[str, str]) -> List[Failure]:
    if run is None:
        return []
    # A skipped test showed nothing, so what it checks is not taken to hold.
    found = [Failure(name, f"skipped, so not shown to hold: {run.skip_reasons.get(name, '')}"
                     if result == "skipped" else "", command + [f"--gtest_filter={name}"], env)
             for name, result in run.results.items() if result in ("failed", "skipped")]
    c = run.completed
    if run.unfinished:
        found.append(Failure(run.unfinished, f"the test program {c.ended}; the tests after it did not run",
                             command + [f"--gtest_filter={run.unfinished}"], env))
    elif c.stopped or c.signal is not None:
        when = "after its last test" if run.results else "before its first test"
        found.append(Failure("(the test program)", f"it {c.ended} {when}", command, env))
    elif c.status != 0 and not found:
        found.append(Failure("(the test program)", f"it {c.ended} with no test failing", command, env))
    elif not run.results:
        found.append(Failure("(the test program)", "no test ran: the check's filter matches none", command, env))
    return found


UNMATCHED = "(the check's list of tests)"  # a failure that is the check's own, never a header's


def _filter_pattern(part: str) -> "re.Pattern[str]":
    """A gtest filter pattern (* any characters, ? one) as a regular expression."""
    return re.compile("".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in part))


def unmatched_parts(gtest_filter: str, run: Optional[GtestRun]) -> List[str]:
    """The parts of `gtest_filter` that no test of `run` matched: each names
    tests that are no longer there (renamed, removed), which would drop out
    of the check unseen. None for a run that did not end by itself, whose
    later tests never started."""
    c = run.completed if run else None
    if run is None or c is None or c.timed_out or c.signal is not None or run.unfinished:
        return []
    positive = gtest_filter.split("-", 1)[0]  # what follows a "-" is left out, and may match nothing
    return [part for part in positive.split(":")
            if part and not any(_filter_pattern(part).fullmatch(name) for name in run.results)]


def unmatched_failures(b: B.Behaviour, unit: Optional[GtestRun], program: List[GtestRun]) -> List[Failure]:
    parts = unmatched_parts(b.unit_filter, unit) if b.unit_filter else []
    for f, run in zip(b.program_filters, program):
        parts += unmatched_parts(f, run)
    return [Failure(UNMATCHED, f"no test matches {part}, one of the tests named for this behaviour") for part in parts]


def stopped_demonstration(normal: Completed) -> List[str]:
    """What to say first when the demonstration run with no input did not end
    by itself: how it ended and where its output stopped, that the failures
    that follow come from it, and for a run that hung, that what it had not
    flushed was lost. Empty when it ended by itself."""
    if normal.signal is None and normal.stopped is None and not normal.timed_out:
        return []
    lines = _lines(normal.text("out"))
    if lines:
        last = lines[-1].rstrip("\n")
        where = f"its output stopped at line {len(lines)}, " + \
            (f'after "{last[:SHOWN_CHARACTERS]}"' if last else "after an empty line")
    else:
        where = "none of its output reached the check"
    said = [f"The demonstration {normal.ended}; {where}. Every behaviour that runs it fails with it, so most "
            "of the failures below follow from this one."]
    if normal.timed_out:
        said.append("It hung: what it had written but not yet flushed was lost when it was stopped, so its "
                    "output ends where it last flushed, which need not be where it went wrong.")
    return said


@dataclass
class Verdict:
    verdict: str  # PASS, FAIL, DOES NOT BUILD, NO HEADER
    outcomes: List[Outcome] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)
    difference: Optional[Difference] = None
    demo_ended: str = ""
    errors: str = ""
    # When the demonstration did not end by itself (it crashed, hung or was
    # stopped): that, and where its output stopped, in a few lines.
    demo_stopped: List[str] = field(default_factory=list)

    @property
    def failing(self) -> List[str]:
        return [o.behaviour.name for o in self.outcomes if not o.holds]

    @property
    def skipped(self) -> List[Failure]:
        return [f for o in self.outcomes for f in o.failures if f.reason.startswith("skipped")]

    def whole_trace(self) -> str:
        """What is said of a trace that never leaves the reference run: a run
        that did not end by itself is never called the reference run."""
        if self.demo_stopped:
            return f"The trace is all of the reference run, but the demonstration then {self.demo_ended}."
        return f"The trace is the reference run, byte for byte (the demonstration {self.demo_ended})."


def broken_check(verdict: Verdict, kept: str) -> str:
    """What to say when this project's own header does not pass: the check
    itself is broken, or its tests could not run here."""
    unmatched = [(o.behaviour.name, f.reason) for o in verdict.outcomes for f in o.failures if f.name == UNMATCHED]
    if unmatched:
        return ("The check itself is broken: it names tests that are not there, so they would drop out of its "
                "verdicts unseen:\n" + "".join(f"  {name}: {reason}\n" for name, reason in unmatched) +
                "Rename them in tools/pointer_check/behaviours.py too, or name the tests that replace them. "
                f"Its verdict on this project's own header: {kept}\n")
    what = ", ".join(verdict.failing) if verdict.failing else "it does not build"
    text = (f"The check itself is broken: this project's own counted_pointer.hpp does not pass it ({what}).\n")
    if verdict.skipped:
        text += "Tests of the check were skipped here, so it cannot judge a header:\n"
        text += "".join(f"  {f.name}: {f.reason}\n" for f in verdict.skipped)
    return text + ("The fault is in the demonstration, the tracer or the check's kit, not in the header under "
                   "check;\nthe project's own tests (cmake --workflow --preset test) show where. Its verdict: "
                   f"{kept}\n")


def judge(normal: Completed, reference: str, normal_fault: FaultRun, failing_runs: List[FaultRun],
          report: str, unit: Dict[str, GtestRun], program: Dict[str, List[GtestRun]],
          commands: Dict[str, List[str]], program_env: Dict[str, str], notes: List[str],
          sweep_cut: Optional[str], tests_errors: str = "") -> Verdict:
    """The verdict on a header that built, from all its runs; `tests_errors`
    tells why the pointer's tests did not compile, when they did not."""
    outcomes = {b.name: Outcome(b) for b in B.BEHAVIOURS}
    for b in B.BEHAVIOURS:
        if tests_errors and b.unit_filter:
            outcomes[b.name].failures.append(
                Failure("(the pointer's tests)", "the pointer's tests do not compile with this header"))
        outcomes[b.name].failures += gtest_failures(unit.get(b.name), commands.get("behaviour_tests", []), {})
        for run in program.get(b.name, []):
            outcomes[b.name].failures += gtest_failures(run, commands["program_tests"], program_env)
        outcomes[b.name].failures += unmatched_failures(b, unit.get(b.name), program.get(b.name, []))

    demo_cmd = commands["demo"]
    difference = first_difference(reference, normal.text("out"))
    trace_problems = []
    if difference:
        trace_problems.append(f"its output leaves the reference run at {difference}")
    if normal.status != 0:
        trace_problems.append(f"the demonstration {normal.ended}")
    if normal.text("err"):
        trace_problems.append(f"standard error was {brief(normal.text('err'))}")
    if trace_problems:
        outcomes[B.EXACT_TRACE].failures.insert(
            0, Failure("WholeRun.WithoutInputWritesTheReferenceRun", "; ".join(trace_problems), demo_cmd))

    faulty_cmd = commands["demo_faulty"]
    c = normal_fault.completed
    if c.status != 0 or normal_fault.live is None:
        outcomes[B.LEAKS].failures.append(
            Failure("NormalRun.LeavesNoBlock", f"the demonstration {c.ended}", faulty_cmd, {"FAULT_FAIL_AT": "0"}))
    elif normal_fault.live != 0:
        outcomes[B.LEAKS].failures.append(
            Failure("NormalRun.LeavesNoBlock", f"{normal_fault.live} block(s) left", faulty_cmd,
                    {"FAULT_FAIL_AT": "0"}))
    if normal_fault.allocations is None:
        outcomes[B.FAILURE].failures.append(
            Failure("FailingAllocation.Count", f"the run that counts the allocations {c.ended}, so none could "
                    "be failed", faulty_cmd, {"FAULT_FAIL_AT": "0"}))
    elif normal_fault.allocations == 0:
        outcomes[B.FAILURE].failures.append(
            Failure("FailingAllocation.Count", "the run made no allocation, so none could be failed"))
    # A failing run is held to what the header's own run writes: a trace
    # that leaves the reference run fails the exact trace, once.
    baseline = normal.text("out") if normal.status == 0 and not normal.timed_out else reference
    if sweep_cut:
        notes = notes + [sweep_cut]
    for fault in failing_runs:
        env = {"FAULT_FAIL_AT": str(fault.failing)}
        problems, leak = judge_failing_run(fault, baseline, report)
        if problems:
            outcomes[B.FAILURE].failures.append(
                Failure(f"FailingAllocation.{fault.failing}", "; ".join(problems), faulty_cmd, env))
        if leak:
            outcomes[B.LEAKS].failures.append(
                Failure(f"FailingAllocation.{fault.failing}.LeavesNoBlock", leak, faulty_cmd, env))

    ordered = [outcomes[name] for name in B.NAMES]
    verdict = "PASS" if all(o.holds for o in ordered) else "FAIL"
    return Verdict(verdict, ordered, notes, difference, normal.ended, tests_errors, stopped_demonstration(normal))
