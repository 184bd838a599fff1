"""One header's check: build what includes it, run every probe, judge each
behaviour from what the probes observed."""
import hashlib
import re
import shlex
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional

from . import behaviours as B
from . import judging as J
from . import probes
from . import trace as T
from .building import Kit, Log, build_header
from .runs import Runner

# The sweep's bounds before the project's own header has shown its count.
FIRST_SWEEP_CAP = 200


@dataclass
class Context:
    root: Path
    kit: Kit
    runner: Runner
    reference: str  # the reference run without its pause markers
    report: str  # what the demonstration writes on standard error for an allocation failure
    standard: int = 17  # the C++ standard headers are compiled as
    # How many allocations the sweep fails at most, and how many every correct
    # pointer's run makes: from the project's own header's run.
    sweep_cap: int = FIRST_SWEEP_CAP
    sweep_floor: int = 1


def reference_run(root: Path) -> str:
    text = (root / "tests/reference_run.txt").read_text(encoding="utf-8")
    return re.sub(r"\[pause [1-5]\]", "", text)


def runs_folder(build: Path, name: str, sandboxed: bool) -> Path:
    """Where a check's runs keep their files under `build`. Runs with and
    without the sandbox never share a folder: a sandboxed run's user cannot
    write what an uncontained run left, and an uncontained run, root
    without capabilities, cannot write what a sandboxed one left."""
    return build / (name if sandboxed else f"{name}-uncontained")


def work_folder(base: Path, name: str, header_folder: Path) -> Path:
    """A folder of its own for each header: its name, made safe, and a hash
    of where it lives, so that two folders of one name never share one."""
    safe = re.sub(r"[^A-Za-z0-9._-]+", "_", name).strip("._")[:40] or "header"
    tag = hashlib.sha1(str(header_folder.resolve()).encode("utf-8", "surrogateescape")).hexdigest()[:8]
    return base / f"{safe}-{tag}"


def first_difference(reference: str, quiet: J.Output) -> Optional[T.Difference]:
    """The trace's first difference from the reference run, whichever stream
    it is in: the line a reader looks at first."""
    found = T.charged(T.read(reference), T.read(quiet.out), stopped=quiet.stopped)
    return min(found.values(), key=lambda d: d.line) if found else None


def check_header(ctx: Context, header: Path, work: Path, log: Log) -> J.Verdict:
    work.mkdir(parents=True, exist_ok=True)
    built = build_header(ctx.kit, work, header, ctx.runner, log, ctx.standard)
    if not built.ok:
        includes = [f"{header.name} includes {name}, which is in its folder: only {header.name} is used, so what "
                    f"it needs from {name} must be in it" for name in own_includes(header)]
        return J.Verdict("DOES NOT BUILD", notes=includes, errors=built.errors, standard=ctx.standard)
    evidence = probes.observe(probes.Probing(ctx.runner, work, built, ctx.reference, ctx.report, ctx.sweep_cap,
                                             ctx.sweep_floor), log)
    judgements = {b.name: b.judge(evidence) for b in B.BEHAVIOURS}
    quiet = evidence.quiet
    assert quiet is not None
    commands = {"the run with no input": shlex.quote(str(work / "build/demo")) + " </dev/null"}
    notes = list(evidence.notes)
    if evidence.sweep_note:
        notes.append(evidence.sweep_note)
    spent = J.probe_seconds(evidence)
    return J.Verdict(J.verdict_word(judgements), judgements, notes, difference=first_difference(ctx.reference, quiet),
                     quiet_ending=quiet.ending, stopped=J.stopped_words(quiet), standard=ctx.standard,
                     commands=commands, allocations=None if evidence.sweep_note else len(evidence.sweep),
                     seconds={b.name: sum(spent.get(p, 0.0) for p in b.probes) for b in B.BEHAVIOURS})


INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def own_includes(header: Path) -> List[str]:
    """The files that `header` includes by a quoted name and that lie beside
    it, which the check does not use; tracer_element.hpp is this project's."""
    text = header.read_text(encoding="utf-8", errors="replace")
    return [name for name in dict.fromkeys(INCLUDE.findall(text))
            if name != "tracer_element.hpp" and (header.parent / name).is_file()]


def left_out(folder: Path, header: Path) -> List[str]:
    names = []
    for entry in sorted(folder.iterdir(), key=lambda e: e.name):
        if entry.resolve() == header.resolve():
            continue
        names.append(entry.name + ("/" if entry.is_dir() else ""))
    return names
