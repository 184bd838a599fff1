"""The probes: everything the check runs of a header's programs, each in a
box of its own, and what it observes of each run from outside the box.
Nothing a student's process says about passing is read: a probe records
output, waits, writes and endings, and judging.py holds them to
expectations that never enter a box.

- quiet: the demonstration with no input (/dev/null) and a socket of
  records for its output: its output, standard error, ending, and the
  writes to standard output;
- keys ahead: with keys for every pause typed before it starts;
- unwritable: with standard output /dev/full, or closed: standard error
  and ending;
- consoles: through pipes and at a terminal, each plan of judging.PLANS:
  at each wait what was shown and the writes so far, the rest, the ending;
- sweep: with allocation k failing, for k = 1, 2, ... until a run goes as
  if nothing had failed: output, standard error, ending;
- script: the driver on an operation script made from a fresh seed: its
  observations, held to the check's model;
- growth: the driver repeating operations few times and many times: the
  memory the kernel counts in use at the end.

    evidence = observe(Probing(runner, work, built, report, reference), log)
"""
import os
import secrets
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

from . import console, judging as J, model, sandbox
from .building import Built, Log, run_box
from .endings import Cause, Exited, Stopped, describe, hangs
from .runs import Completed, Runner, memory_hint
from .sandbox import Box

KEYS_AHEAD = "ab\nc\nd\ne\nf\n"
SWEEP_BATCH = 8  # runs of the sweep started at once
MEDIA = {"pipes": console.Medium.PIPES, "a terminal": console.Medium.TERMINAL}
# Every run of the demonstration gets the fault injection's arming on this
# descriptor, armed or not, so that a failing run looks like any other.
NOT_ARMED = b"none\n"


@dataclass
class Probing:
    runner: Runner
    work: Path  # the header's own folder of the check: build/ holds its programs
    built: Built
    reference: str
    report: str
    sweep_cap: int  # the most allocations failed one a run
    sweep_floor: int  # allocations that any correct pointer's run makes
    # Set once a first run hangs: the header's later runs are not started,
    # so that a header that hangs costs about one time limit, not one a run.
    hung: threading.Event = field(default_factory=threading.Event)
    # The real time of the driver's runs of each of its probes, added up.
    driver_seconds: Dict[str, float] = field(default_factory=dict)

    def time_left(self) -> float:
        """The time limit of a run started now: the runner's, or none once
        the header is known to hang."""
        return 0.0 if self.hung.is_set() else self.runner.time_limit


BUDGET_SPENT = Stopped(Cause.BUDGET)


@contextmanager
def fresh_box(work: Path, env: Optional[Dict[str, str]] = None, sandboxed: bool = False) -> Iterator[Box]:
    """A box of its own for one run that the console observer starts: a new
    empty folder as its home, removed after the run whatever it left there;
    with the launcher alone, what its user (the folder's) left in the
    machine's /tmp and any process of it too, as the runner does for its
    own runs. (The runner makes its runs' own, from run_box(work).)"""
    base = work / "runs"
    base.mkdir(exist_ok=True)
    folder = Path(tempfile.mkdtemp(prefix="console-", dir=base))
    try:
        yield run_box(work, folder, env)
    finally:
        user = sandbox.folder_user(folder) if sandboxed else None
        if user is not None and sandbox.containment() is sandbox.Containment.LAUNCHER:
            sandbox.clear_user(user)
        sandbox.remove_tree(folder)


def _arming(data: bytes) -> int:
    """A descriptor holding the fault injection's arming, to hand to a run."""
    fd = os.memfd_create("arming", 0)
    os.write(fd, data)
    os.lseek(fd, 0, os.SEEK_SET)
    return fd


def _output(done: Completed, writes: Optional[int] = None) -> J.Output:
    return J.Output(done.text("out"), done.text("err"), done.ending, writes, note=done.memory_hint(),
                    seconds=done.seconds)


def armed(program: str, fd: int, redirect: str = "") -> List[str]:
    """The command line that runs `program` with the arming `fd` as its
    descriptor 3 (where the fault injection reads it), and `redirect`."""
    move = "" if fd == 3 else f" 3<&{fd} {fd}<&-"
    return ["/bin/bash", "-c", f'exec "$0"{redirect}{move}', program]


def _demo_run(p: Probing, log: Log, title: str, stdin: Optional[bytes] = None, arming: bytes = NOT_ARMED,
              redirect: str = "") -> J.Output:
    """One run of the demonstration in a fresh box, logged."""
    if p.time_left() <= 0:
        return J.Output("", "", BUDGET_SPENT)
    fd = _arming(arming)
    argv = armed(p.built.programs["demo"], fd, redirect)
    try:
        done = p.runner.run(argv, stdin_data=stdin, box=run_box(p.work), pass_fds=(fd,), time_limit=p.time_left())
    finally:
        os.close(fd)
    log.command(done, title)
    return _output(done)


def quiet(p: Probing, log: Log) -> J.Output:
    """The run with no input, its writes to standard output counted."""
    fd = _arming(NOT_ARMED)
    try:
        with fresh_box(p.work, sandboxed=p.runner.sandboxed) as box, p.runner.waiting():
            argv, env, cwd = p.runner.command(armed(p.built.programs["demo"], fd), box)
            counted = console.count_writes(argv, time_limit=p.time_left(), sandboxed=p.runner.sandboxed,
                                           pass_fds=(fd,), env=env, cwd=cwd, watch=p.runner.watcher(box))
    finally:
        os.close(fd)
    out = J.Output(counted.out.decode("utf-8", "replace"), counted.err.decode("utf-8", "replace"),
                   counted.ending, counted.writes, tuple(len(r) for r in counted.records),
                   memory_hint(counted.ending, counted.err, sandbox.PROGRAM_LIMITS if p.runner.sandboxed else None),
                   seconds=counted.seconds)
    log.add("the demonstration, with no input",
            f"({describe(counted.ending)}, {counted.writes} writes to standard output)\n--- stdout\n{out.out}"
            f"--- stderr\n{out.err}")
    return out


def console_run(p: Probing, log: Log, medium: str, plan: J.Plan) -> J.ConsoleRun:
    if p.time_left() <= 0:
        return J.ConsoleRun((), "", BUDGET_SPENT)
    steps = [console.Step(None if keys is None else keys.encode()) for keys in plan.steps]
    fd = _arming(NOT_ARMED)
    try:
        with fresh_box(p.work, sandboxed=p.runner.sandboxed) as box, p.runner.waiting():
            argv, env, cwd = p.runner.command(armed(p.built.programs["demo"], fd), box)
            run = console.drive(argv, MEDIA[medium], steps, time_limit=p.time_left(),
                                sandboxed=p.runner.sandboxed, pass_fds=(fd,), env=env, cwd=cwd,
                                watch=p.runner.watcher(box))
    finally:
        os.close(fd)
    observed = J.ConsoleRun(tuple(J.Wait(w.shown.decode("utf-8", "replace"), w.writes) for w in run.waits),
                            run.rest.decode("utf-8", "replace"), run.ending, run.seconds)
    waits = "".join(f"--- at wait {k + 1} ({w.writes} writes so far)\n{w.shown}" for k, w in enumerate(observed.waits))
    log.add(f"the demonstration at {medium}, {plan.name}",
            f"({describe(run.ending)})\n{waits}--- after the last step\n{observed.rest}")
    return observed


def sweep(p: Probing, log: Log, normal: J.Output) -> Tuple[List[J.FaultRun], str]:
    """Fails allocation k in a run of its own for k = 1, 2, ..., until a run
    goes as if nothing had failed beyond the floor (that allocation was never
    made), or the cap. Runs go in batches at once."""
    found: List[J.FaultRun] = []
    k = 1
    if hangs(normal.ending) or isinstance(normal.ending, Stopped):
        return found, ""  # each run would hang as that one did
    with ThreadPoolExecutor(max_workers=max(SWEEP_BATCH, p.sweep_floor + 1)) as pool:
        while k <= p.sweep_cap and p.time_left() > 0:
            batch = range(k, min(sweep_batch_end(k, p.sweep_floor, p.sweep_cap), p.sweep_cap) + 1)
            runs = list(pool.map(lambda n: J.FaultRun(n, _demo_run(
                p, log, f"the demonstration with allocation {n} failing", arming=f"fail {n}\n".encode())), batch))
            for fault in runs:
                if fault.failing > p.sweep_floor and J.unaffected(fault, normal):
                    return found, ""
                found.append(fault)
            k = batch.stop
    if k <= p.sweep_cap:
        return found, f"the header's time ran out after {len(found)} of its allocations had been failed"
    return found, f"the run makes more than {p.sweep_cap} allocations; only the first {p.sweep_cap} were failed"


def sweep_batch_end(k: int, floor: int, cap: int) -> int:
    """The last allocation failed in the batch of the sweep that starts at
    `k`. Every run up to the floor's next is needed whatever the header, so
    the first batch ends there; a header shaped as this project's own
    (half the cap) ends the sweep one past its own count, so the second
    ends there; then SWEEP_BATCH at a time. Runs past the one that ends the
    sweep are of no use: the batches end where the sweep most often does."""
    for end in (floor + 1, cap // 2 + 1):
        if k <= end:
            return end
    return k + SWEEP_BATCH - 1


# The driver's streams as the check's evidence names them.
STREAMS = {model.Stream.LIFECYCLE: "lifecycle", model.Stream.RELEASE: "release", model.Stream.COUNTS: "counts",
           model.Stream.FAILURE: "failure", model.Stream.ALIASED: "aliased", model.Stream.BALANCE: "balance"}
# Which stream a crash inside an operation of each kind is held against,
# when nothing went wrong before it (otherwise it is taken as what followed
# from that).
CRASHED_IN = {model.Kind.MAKE: model.Stream.LIFECYCLE, model.Kind.COPY: model.Stream.LIFECYCLE,
              model.Kind.STAR: model.Stream.LIFECYCLE, model.Kind.ARROW: model.Stream.COUNTS,
              model.Kind.COUNT: model.Stream.COUNTS, model.Kind.ASSIGN: model.Stream.COUNTS,
              model.Kind.DROP: model.Stream.RELEASE, model.Kind.END: model.Stream.RELEASE,
              model.Kind.FAIL: model.Stream.FAILURE, model.Kind.REFUSE: model.Stream.FAILURE,
              model.Kind.SOURCE: model.Stream.ALIASED, model.Kind.TARGET: model.Stream.ALIASED}
# The streams whose expectations rest on the counts being right.
FOLLOW_COUNTS = (model.Stream.LIFECYCLE, model.Stream.RELEASE, model.Stream.BALANCE)
GROUP_WORDS = {model.Group.MAIN: "the operation script", model.Group.FAILURE: "the failing constructions' script",
               model.Group.ALIASED_SOURCE: "the first aliased assignment's script",
               model.Group.ALIASED_TARGET: "the second aliased assignment's script",
               model.Group.INTERFACE: "the interface's script"}


def _driver_run(p: Probing, log: Log, script: model.Script, title: str) -> Completed:
    """One run of the driver on `script`, in a fresh box; the script is kept
    beside the log, so that the run can be seen again on its own."""
    kept = p.work / "scripts"
    kept.mkdir(exist_ok=True)
    name = script.group.value.replace(" ", "_") if script.group is not model.Group.GROWTH else \
        f"growth_{script.ops[0].pattern.value if script.ops[0].pattern else ''}_{script.ops[0].args[0]}"
    (kept / f"{name}.txt").write_text(script.text(), encoding="utf-8")
    if p.time_left() <= 0:
        return Completed([p.built.programs["driver"]], BUDGET_SPENT, b"", b"", 0.0)
    # What a repeated operation writes is of no use (only its memory is),
    # and may be a great deal: it goes nowhere.
    argv = [p.built.programs["driver"]] if script.group is not model.Group.GROWTH else \
        ["/bin/bash", "-c", 'exec "$0" >/dev/null 2>&1', p.built.programs["driver"]]
    done = p.runner.run(argv, stdin_data=script.text().encode(), box=run_box(p.work), time_limit=p.time_left())
    log.command(done, f"{title} (seed {script.seed}; {kept / name}.txt)" if script.seed is not None else title)
    return done


def _shown(lines: Tuple[str, ...]) -> str:
    return " / ".join(lines) if lines else model.NOTHING


def _judgement(result: model.StreamResult, where: str, statements: Dict[int, str]) -> J.Judgement:
    if result.verdict is model.Verdict.HOLDS:
        return J.HOLDS
    if result.verdict is model.Verdict.DIFFERS and result.difference is not None:
        d = result.difference
        return J.fails(J.Reason(where, f"at operation {d.index} `{d.statement}`: expected {_shown(d.expected)}, "
                                       f"got {_shown(d.got)}"))
    at = f" (at operation {result.at} `{statements.get(result.at, '')}`)" if result.at is not None else ""
    return J.not_judged(J.Reason(where, (result.why.value if result.why else "not judged") + at))


def script_evidence(p: Probing, log: Log, scripts: Sequence[model.Script], first: Completed
                    ) -> Tuple[Dict[str, J.Judgement], List[str]]:
    """The driver's scripts, each run on its own (the first already run:
    `first`): each stream's judgement, held to the check's model, and the
    interface's notes."""
    judged: Dict[str, List[J.Judgement]] = {name: [] for name in STREAMS.values()}
    notes: List[str] = []
    with ThreadPoolExecutor(max_workers=len(scripts)) as pool:
        runs = [(scripts[0], first)] + list(pool.map(lambda s: (s, _driver_run(p, log, s, GROUP_WORDS[s.group])),
                                                     scripts[1:]))
    p.driver_seconds["script"] = sum(done.seconds for _, done in runs)
    for script, done in runs:
        if script.group is model.Group.INTERFACE:
            if isinstance(done.ending, Exited):
                notes += [n.text for n in model.interface_notes(done.out)]
            else:
                notes.append(f"the interface could not be examined: the driver {done.ended}")
            continue
        where = GROUP_WORDS[script.group]
        statements = {i: op.statement() for i, op in enumerate(script.ops)}
        comparison = model.compare(script, done.out, isinstance(done.ending, Exited) and done.ending.status == 0)
        differed = any(r.verdict is model.Verdict.DIFFERS for r in comparison.results)
        stop = comparison.stop
        counted = next((r.difference.index for r in comparison.results
                        if r.stream is model.Stream.COUNTS and r.difference is not None), None)
        for result in comparison.results:
            judgement = _judgement(result, where, statements)
            if (counted is not None and result.stream in FOLLOW_COUNTS and result.difference is not None and
                    result.difference.index > counted):
                # A value released early or never, and so destroyed (or not)
                # when a right count would not have it: that follows from the
                # wrong count, which is charged once, to counts. The stream
                # held for every operation before it.
                judgement = J.HOLDS
            if (stop is not None and stop.index is not None and not differed and
                    CRASHED_IN.get(script.ops[stop.index].kind) is result.stream):
                judgement = J.fails(J.Reason(where, f"the driver {done.ended} in operation {stop.index} "
                                                    f"`{stop.statement}`", ending=done.ending))
            judged[STREAMS[result.stream]].append(judgement)
    return {name: J.combined(parts) for name, parts in judged.items() if parts}, notes


def growth_evidence(p: Probing, log: Log) -> J.Judgement:
    """Each growth pattern few times and many times: held against what a
    correct pointer keeps, the peak memory the kernel counted."""
    parts = []
    sizes = (model.GROWTH_SMALL, model.GROWTH_LARGE)
    with ThreadPoolExecutor(max_workers=2 * len(model.Pattern)) as pool:
        runs = {(pattern, n): pool.submit(_driver_run, p, log, model.growth_script(pattern, n),
                                          f"the driver repeating {pattern.value} {n} times")
                for pattern in model.Pattern for n in sizes}
    p.driver_seconds["growth"] = sum(run.result().seconds for run in runs.values())
    for pattern in model.Pattern:
        small, large = (runs[pattern, n].result() for n in sizes)
        where = f"the repeated `{model.PATTERN_STATEMENTS[pattern]}`"
        if not (isinstance(small.ending, Exited) and isinstance(large.ending, Exited)) or \
                small.peak_bytes is None or large.peak_bytes is None:
            bad = large if not isinstance(large.ending, Exited) else small
            parts.append(J.not_judged(J.Reason(where, f"the driver {bad.ended}" if not isinstance(bad.ending, Exited)
                                               else "its peak memory could not be had (no launcher)")))
            continue
        growth = model.judge_growth(small.peak_bytes // 1024, large.peak_bytes // 1024, model.GROWTH_SMALL,
                                    model.GROWTH_LARGE)
        if growth.verdict is model.Verdict.DIFFERS:
            parts.append(J.fails(J.Reason(where, f"{model.GROWTH_LARGE} times keep {growth.growth_kib} KiB more in "
                                                 f"use than {model.GROWTH_SMALL} times (about "
                                                 f"{growth.bytes_per_repetition:.0f} bytes each time): something is "
                                                 "never freed")))
        elif growth.verdict is model.Verdict.NOT_JUDGED:
            parts.append(J.not_judged(J.Reason(where, "too few repetitions to tell")))
    return J.combined(parts)


def observe(p: Probing, log: Log) -> J.Evidence:
    """Runs every probe of a header that built; the driver's probes only if
    the driver built too. The run with no input and the driver's main
    script go first: if either hangs, so would the others, and none is
    started (a header that hangs costs one time limit, not one a run)."""
    evidence = J.Evidence(p.reference, p.report, plans=J.PLANS, sweep_floor=p.sweep_floor)
    driven = "driver" in p.built.programs
    scripts = model.scripts(secrets.randbits(31)) if driven else ()
    with ThreadPoolExecutor(max_workers=64) as pool:
        normal = pool.submit(quiet, p, log)
        main = pool.submit(_driver_run, p, log, scripts[0], GROUP_WORDS[scripts[0].group]) if driven else None
        evidence.quiet = normal.result()
        first = main.result() if main is not None else None
        if hangs(evidence.quiet.ending) or (first is not None and hangs(first.ending)):
            p.hung.set()
        ahead = pool.submit(_demo_run, p, log, "the demonstration with keys typed ahead", stdin=KEYS_AHEAD.encode())
        unwritable = {
            "a full device for output": pool.submit(_demo_run, p, log, "the demonstration writing to /dev/full",
                                                    redirect=" >/dev/full"),
            "its output closed": pool.submit(_demo_run, p, log, "the demonstration with standard output closed",
                                             redirect=" >&-"),
        }
        consoles = {(medium, plan.name): pool.submit(console_run, p, log, medium, plan)
                    for medium in MEDIA for plan in J.PLANS}
        scripted = pool.submit(script_evidence, p, log, scripts, first) if first is not None else None
        grown = pool.submit(growth_evidence, p, log) if driven else None
        faults = pool.submit(sweep, p, log, evidence.quiet)
        evidence.keys_ahead = ahead.result()
        evidence.unwritable = {k: f.result() for k, f in unwritable.items()}
        evidence.consoles = {k: f.result() for k, f in consoles.items()}
        evidence.sweep, evidence.sweep_note = faults.result()
        if scripted is not None:
            evidence.script, evidence.notes = scripted.result()
        if grown is not None:
            evidence.growth = grown.result()
    evidence.driver_seconds = dict(p.driver_seconds)
    for name, errors in p.built.missing.items():
        evidence.missing["script"] = evidence.missing["growth"] = \
            f"the check's {name} does not compile with this header: {errors.splitlines()[0] if errors else ''}"
    return evidence
