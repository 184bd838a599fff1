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
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Tuple

from . import console, judging as J, sandbox
from .building import Built, Log, run_box
from .endings import describe
from .runs import Completed, Runner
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


@contextmanager
def fresh_box(work: Path, env: Optional[Dict[str, str]] = None) -> Iterator[Box]:
    """A box of its own for one run that the console observer starts: a new
    empty folder as its home, removed after the run whatever it left there.
    (The runner makes its runs' own, from run_box(work).)"""
    base = work / "runs"
    base.mkdir(exist_ok=True)
    folder = Path(tempfile.mkdtemp(prefix="console-", dir=base))
    try:
        yield run_box(work, folder, env)
    finally:
        sandbox.remove_tree(folder)


def _arming(data: bytes) -> int:
    """A descriptor holding the fault injection's arming, to hand to a run."""
    fd = os.memfd_create("arming", 0)
    os.write(fd, data)
    os.lseek(fd, 0, os.SEEK_SET)
    return fd


def _output(done: Completed, writes: Optional[int] = None) -> J.Output:
    return J.Output(done.text("out"), done.text("err"), done.ending, writes, done.seconds)


def armed(program: str, fd: int, redirect: str = "") -> List[str]:
    """The command line that runs `program` with the arming `fd` as its
    descriptor 3 (where the fault injection reads it), and `redirect`."""
    move = "" if fd == 3 else f" 3<&{fd} {fd}<&-"
    return ["/bin/bash", "-c", f'exec "$0"{redirect}{move}', program]


def _demo_run(p: Probing, log: Log, title: str, stdin: Optional[bytes] = None, arming: bytes = NOT_ARMED,
              redirect: str = "") -> J.Output:
    """One run of the demonstration in a fresh box, logged."""
    fd = _arming(arming)
    argv = armed(p.built.programs["demo"], fd, redirect)
    try:
        done = p.runner.run(argv, stdin_data=stdin, box=run_box(p.work), pass_fds=(fd,))
    finally:
        os.close(fd)
    log.command(done, title)
    return _output(done)


def quiet(p: Probing, log: Log) -> J.Output:
    """The run with no input, its writes to standard output counted."""
    fd = _arming(NOT_ARMED)
    try:
        with fresh_box(p.work) as box, p.runner.waiting():
            argv, env, cwd = p.runner.command(armed(p.built.programs["demo"], fd), box)
            counted = console.count_writes(argv, time_limit=p.runner.time_limit, sandboxed=p.runner.sandboxed,
                                           pass_fds=(fd,), env=env, cwd=cwd)
    finally:
        os.close(fd)
    out = J.Output(counted.out.decode("utf-8", "replace"), counted.err.decode("utf-8", "replace"),
                   counted.ending, counted.writes, counted.seconds)
    log.add("the demonstration, with no input",
            f"({describe(counted.ending)}, {counted.writes} writes to standard output)\n--- stdout\n{out.out}"
            f"--- stderr\n{out.err}")
    return out


def console_run(p: Probing, log: Log, medium: str, plan: J.Plan) -> J.ConsoleRun:
    steps = [console.Step(None if keys is None else keys.encode()) for keys in plan.steps]
    fd = _arming(NOT_ARMED)
    try:
        with fresh_box(p.work) as box, p.runner.waiting():
            argv, env, cwd = p.runner.command(armed(p.built.programs["demo"], fd), box)
            run = console.drive(argv, MEDIA[medium], steps, time_limit=p.runner.time_limit,
                                sandboxed=p.runner.sandboxed, pass_fds=(fd,), env=env, cwd=cwd)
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
    with ThreadPoolExecutor(max_workers=SWEEP_BATCH) as pool:
        while k <= p.sweep_cap:
            batch = range(k, min(k + SWEEP_BATCH, p.sweep_cap + 1))
            runs = list(pool.map(lambda n: J.FaultRun(n, _demo_run(
                p, log, f"the demonstration with allocation {n} failing", arming=f"fail {n}\n".encode())), batch))
            for fault in runs:
                if fault.failing > p.sweep_floor and J.unaffected(fault, normal):
                    return found, ""
                found.append(fault)
            k += SWEEP_BATCH
    return found, f"the run makes more than {p.sweep_cap} allocations; only the first {p.sweep_cap} were failed"


def observe(p: Probing, log: Log) -> J.Evidence:
    """Runs every probe of a header that built; the driver's probes only if
    the driver built too."""
    evidence = J.Evidence(p.reference, p.report, plans=J.PLANS, sweep_floor=p.sweep_floor)
    lock = threading.Lock()
    with ThreadPoolExecutor(max_workers=64) as pool:
        normal = pool.submit(quiet, p, log)
        ahead = pool.submit(_demo_run, p, log, "the demonstration with keys typed ahead", stdin=KEYS_AHEAD.encode())
        unwritable = {
            "a full device for output": pool.submit(_demo_run, p, log, "the demonstration writing to /dev/full",
                                                    redirect=" >/dev/full"),
            "its output closed": pool.submit(_demo_run, p, log, "the demonstration with standard output closed",
                                             redirect=" >&-"),
        }
        consoles = {(medium, plan.name): pool.submit(console_run, p, log, medium, plan)
                    for medium in MEDIA for plan in J.PLANS}
        evidence.quiet = normal.result()
        faults = pool.submit(sweep, p, log, evidence.quiet)
        evidence.keys_ahead = ahead.result()
        evidence.unwritable = {k: f.result() for k, f in unwritable.items()}
        with lock:
            evidence.consoles = {k: f.result() for k, f in consoles.items()}
        evidence.sweep, evidence.sweep_note = faults.result()
    for name, errors in p.built.missing.items():
        evidence.missing["script"] = f"the check's {name} does not compile with this header: " \
                                     f"{errors.splitlines()[0] if errors else ''}"
    return evidence
