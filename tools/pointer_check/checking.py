"""One header's check: build what includes it, run everything, judge."""
import hashlib
import re
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Tuple

from . import behaviours as B
from .building import Kit, Log, build_header, run_box
from .judging import FaultRun, Verdict, judge
from .runs import GtestRun, Runner, parse_gtest
from .sandbox import Box

MOST_FAILED_ALLOCATIONS = 400
NOTE = "note: "  # how the interface probe starts each of its notes


@dataclass
class Context:
    root: Path
    kit: Kit
    runner: Runner
    reference: str  # the reference run without its pause markers
    report: str  # what the demonstration writes on standard error for an allocation failure


def reference_run(root: Path) -> str:
    text = (root / "tests/reference_run.txt").read_text(encoding="utf-8")
    return re.sub(r"\[pause [1-5]\]", "", text)


def work_folder(base: Path, name: str, header_folder: Path) -> Path:
    """A folder of its own for each header: its name, made safe, and a hash
    of where it lives, so that two folders of one name never share one."""
    safe = re.sub(r"[^A-Za-z0-9._-]+", "_", name).strip("._")[:40] or "header"
    tag = hashlib.sha1(str(header_folder.resolve()).encode("utf-8", "surrogateescape")).hexdigest()[:8]
    return base / f"{safe}-{tag}"


def failing_allocations(count: int, most: int = MOST_FAILED_ALLOCATIONS) -> Tuple[range, Optional[str]]:
    """The allocations to fail, one a run, of a run that makes `count`: each
    of them, from the first to the last, or the first `most`; and a note
    when that cut the sweep short."""
    if count > most:
        return range(1, most + 1), f"the run makes {count} allocations; only the first {most} were failed"
    return range(1, count + 1), None


def _fault_run(ctx: Context, program: Path, failing: int, box: Box) -> FaultRun:
    report = box.writable / f"allocations-{failing}"
    if report.exists():
        report.unlink()
    done = ctx.runner.run([str(program)], env={"FAULT_FAIL_AT": str(failing), "FAULT_REPORT": str(report)}, box=box)
    allocations = live = None
    if report.is_file():
        with open(report, "rb") as f:
            said = f.read(200).decode("utf-8", "replace")
        report.unlink()
        m = re.fullmatch(r"allocations (\d+) live (-?\d+)\n", said)
        if m:
            allocations, live = int(m.group(1)), int(m.group(2))
    return FaultRun(failing, done, allocations, live)


def check_header(ctx: Context, header: Path, work: Path, log: Log) -> Verdict:
    work.mkdir(parents=True, exist_ok=True)
    built = build_header(ctx.kit, work, header, ctx.runner, log)
    if not built.ok:
        includes = [f"{header.name} includes {name}, which is in its folder: only {header.name} is used, so what "
                    f"it needs from {name} must be in it" for name in own_includes(header)]
        return Verdict("DOES NOT BUILD", notes=includes, errors=built.errors)
    p = built.programs
    box = run_box(ctx.kit, work)
    program_env = {"COUNTED_PTR_CHECK_DEMO": str(p["demo"])}
    commands = {name: [str(path)] for name, path in p.items()}
    commands["program_tests"] = [ctx.kit["program_tests"]]

    # The runner bounds how many programs run at once; the threads only wait.
    with ThreadPoolExecutor(max_workers=64) as pool:
        normal = pool.submit(ctx.runner.run, [str(p["demo"])], box=box)
        probe = pool.submit(ctx.runner.run, [str(p["interface_probe"])], box=box) if built.probe_ok else None
        unit = {b.name: pool.submit(ctx.runner.run, [str(p["behaviour_tests"]), f"--gtest_filter={b.unit_filter}"],
                                    box=box)
                for b in B.BEHAVIOURS if b.unit_filter and "behaviour_tests" in p}
        program = {(b.name, f): pool.submit(ctx.runner.run, [ctx.kit["program_tests"], f"--gtest_filter={f}"],
                                            env=program_env, box=box)
                   for b in B.BEHAVIOURS for f in b.program_filters}
        normal_fault = _fault_run(ctx, p["demo_faulty"], 0, box)
        count = normal_fault.allocations or 0
        failing, sweep_cut = failing_allocations(count)
        sweep = [pool.submit(_fault_run, ctx, p["demo_faulty"], k, box) for k in failing]
        failing_runs = [f.result() for f in sweep]
        unit_runs = {name: parse_gtest(f.result()) for name, f in unit.items()}
        program_runs: Dict[str, List[GtestRun]] = {}
        for (name, _), f in program.items():
            program_runs.setdefault(name, []).append(parse_gtest(f.result()))
        normal_run = normal.result()
        probe_run = probe.result() if probe else None

    log.command(normal_run, "the demonstration, with no input")
    log.command(normal_fault.completed, f"the demonstration counting its allocations: {normal_fault.allocations}, "
                                        f"{normal_fault.live} left")
    for fault in failing_runs:
        log.command(fault.completed, f"the demonstration with allocation {fault.failing} failing: "
                                     f"{fault.allocations} allocations, {fault.live} left")
    for name, run in [*unit_runs.items(), *((n, r) for n, runs in program_runs.items() for r in runs)]:
        log.command(run.completed, f"tests of {name}: " + " ".join(run.completed.argv))
    notes: List[str] = []
    if probe_run is None:
        notes.append("the interface could not be examined: the probe did not compile (see the log)")
    else:
        log.command(probe_run, "interface probe")
        if probe_run.status == 0:
            notes += [line[len(NOTE):] for line in probe_run.text("err").splitlines() if line.startswith(NOTE)]
        else:
            notes.append(f"the interface could not be examined: the probe {probe_run.ended}")
    return judge(normal_run, ctx.reference, normal_fault, failing_runs, ctx.report, unit_runs, program_runs,
                 commands, program_env, notes, sweep_cut, built.tests_errors)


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
