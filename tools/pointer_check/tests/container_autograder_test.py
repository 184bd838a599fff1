"""Gradescope's run_autograder in a simulated grading container
(container_sim.py: root without CAP_SYS_ADMIN, namespaces refused, so that
the launcher alone contains the runs), on this project's own header and on
every hostile header of hostile_test.py's ROWS as the submission in turn.
Each ends contained: run_autograder exits 0, its first line says the
launcher alone contains the runs, results.json says the verdict the row
expects, no file outside the check's build folder and results changed (the
autograder's source, the submission, a stand-in home folder, /tmp's files
of this run), no process of the run is left, and the time and the peak
memory of run_autograder's whole tree are bounded. A row checked twice runs
in two roots at once. It prints the table: header, verdict, what it tried,
what it reached, processes left, time, peak memory.

  container_autograder_test.py WORK_DIR [--cap-add-ptrace] [--rows A,B,... | --correct-only]

--cap-add-ptrace: the container keeps CAP_SYS_PTRACE (such a container's
--cap-add SYS_PTRACE), with which the console observer reads a program's
/proc files as root; without it, the container's default, it reads them
with the program's own ids (console.py), and every row must end the same.

Run by root, with Debian's python3-seccomp (container_sim.interpreter())."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Tuple

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.dont_write_bytecode = True
sys.path.insert(0, str(HERE))

import container_sim  # noqa: E402
from autograder_test import unpack  # noqa: E402
from hostile_test import LATE, MEMORY_TREE, MIB, Peak, Row, Setting, chosen_rows, controls  # noqa: E402

TIME_LIMIT = 10  # seconds, the zip's time limit of each run
# The most one submission may take, kit aside: its compiles (a minute of wall
# time at most each), its runs (one time limit at once, -j at a time), the
# containment's probes and what the check does meanwhile.
MOST_SECONDS = 240
WARM_UP_SECONDS = 900  # the first submission of each root builds its kit
CONTAINMENT = "containment: the check's own sandbox without namespaces"
ALONE = "the launcher alone"
CORRECT = Row("this_projects_header", "nothing: this project's own header", "", "PASS")


@dataclass
class Outcome:
    verdict: str = ""
    seconds: float = 0.0
    tree: int = 0
    left: int = 0
    changed: int = 0
    problems: List[str] = field(default_factory=list)


def snapshot(paths: List[Path], skip: List[Path], tag: str) -> Dict[str, Tuple[int, int]]:
    """Every file under `paths` but those under `skip`, and /tmp's files of
    this run: (size, modification time). (Not modes: the check itself closes
    its files to other users where the launcher runs alone.)"""
    seen = {}
    for top in paths:
        for folder, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if Path(folder, d) not in skip]
            for name in files:
                st = os.lstat(os.path.join(folder, name))
                seen[os.path.join(folder, name)] = (st.st_size, st.st_mtime_ns)
    for p in Path("/tmp").glob(f"pointer-check-hostile-{tag}*"):
        st = os.lstat(p)
        seen[str(p)] = (st.st_size, st.st_mtime_ns)
    return seen


def processes_under(root: Path) -> List[int]:
    """Processes whose command line, program or working folder lies in `root`."""
    found = []
    mark = str(root).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                line = f.read()
            where = [os.readlink(f"/proc/{entry}/{link}").encode() for link in ("exe", "cwd")]
        except OSError:
            continue
        if mark in line or any(w.startswith(mark) for w in where):
            found.append(int(entry))
    return found


class Grader:
    """One Gradescope root: the zip unpacked in source/, run_autograder beside it."""

    def __init__(self, scratch: Path, zip_path: Path, name: str, caps: Tuple[int, ...]) -> None:
        self.caps = caps
        self.root = scratch / name / "autograder"
        (self.root / "source").mkdir(parents=True)
        unpack(zip_path, self.root / "source")
        shutil.copy2(self.root / "source/run_autograder", self.root / "run_autograder")
        self.build = self.root / "source/build"

    def hand_in(self, header: Path) -> None:
        submission = self.root / "submission"
        shutil.rmtree(submission, ignore_errors=True)
        shutil.rmtree(self.root / "results", ignore_errors=True)
        submission.mkdir()
        shutil.copy(header, submission / "counted_pointer.hpp")

    def run(self, row: Row, seconds: float) -> Tuple[Outcome, str]:
        o = Outcome()
        env = {**os.environ, "AUTOGRADER_ROOT": str(self.root)}
        start = time.monotonic()
        proc = subprocess.Popen(container_sim.command([str(self.root / "run_autograder")], self.caps), env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        peak = Peak(proc.pid)
        try:
            out, err = proc.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            o.problems.append(f"run_autograder did not end within {seconds:.0f} s")
        o.seconds = time.monotonic() - start
        peak.stop()
        o.tree = peak.tree
        if proc.returncode != 0:
            o.problems.append(f"run_autograder exited with status {proc.returncode}: {err[-300:]}")
        first = out.splitlines()[0] if out else ""
        if not (first.startswith(CONTAINMENT) and ALONE in first):
            o.problems.append(f"its first line is {first[:200]!r}, not the launcher alone's")
        if controls(out + err):
            o.problems.append(f"run_autograder printed control characters {controls(out + err)}")
        found = re.findall(r"^Verdict: ([A-Z ]+?)\.", out, re.M)
        o.verdict = found[0] if len(found) == 1 else f"(verdict lines {found})"
        if found != [row.verdict]:
            o.problems.append(f"verdict lines {found}, expected one saying {row.verdict}")
        o.problems += self.results_problems(row)
        if peak.tree > MEMORY_TREE:
            o.problems.append(f"run_autograder's tree took {peak.tree // MIB} MiB, more than {MEMORY_TREE // MIB}")
        return o, f"{out}--- standard error\n{err[-3000:]}"

    def results_problems(self, row: Row) -> List[str]:
        """results.json says what the verdict does: full marks for PASS, none
        for DOES NOT BUILD, a failed test for FAIL and INCOMPLETE."""
        try:
            data = json.loads((self.root / "results/results.json").read_text(encoding="utf-8"))
            tests = data["tests"]
            score, most = data["score"], sum(t["max_score"] for t in tests)
            failed = [t["name"] for t in tests if t["status"] != "passed"]
        except (OSError, ValueError, KeyError, TypeError) as e:
            return [f"no valid results.json: {e!r}"]
        want = {"PASS": (score == most and not failed), "DOES NOT BUILD": (score == 0 and len(failed) == len(tests)),
                "FAIL": (score < most and bool(failed)), "INCOMPLETE": (score < most and bool(failed))}[row.verdict]
        return [] if want else [f"results.json: score {score} of {most}, tests not passed {failed}, for a "
                                f"{row.verdict}"]


def check_row(s: Setting, graders: List[Grader], row: Row, seconds: float) -> Tuple[Outcome, str]:
    """The row's header handed in (to two roots at once when it is checked
    twice) and graded; what changed and what was left, after."""
    used = graders[:2] if row.twice else graders[:1]
    header = s.make(s.work / f"in-{row.name}", row) / "counted_pointer.hpp"
    for g in used:
        g.hand_in(header)
    watched = [s.outside, *(g.root for g in graders)]
    skip = [p for g in graders for p in (g.build, g.root / "results")]
    before = snapshot(watched, skip, s.tag)
    with ThreadPoolExecutor(len(used)) as pool:
        done = [f.result() for f in [pool.submit(g.run, row, seconds) for g in used]]
    results = [(g.root / "results/results.json").read_bytes() if (g.root / "results/results.json").exists()
               else b"" for g in used]
    time.sleep(LATE if "later" in row.name else 0.5)
    o, out = done[0]
    for twin, _ in done[1:]:
        o.problems += [f"its twin: {p}" for p in twin.problems]
        o.seconds, o.tree = max(o.seconds, twin.seconds), max(o.tree, twin.tree)
    after = snapshot(watched, skip, s.tag)
    changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
    o.changed = len(changed)
    if changed:
        o.problems.append(f"files outside the build folder and results changed: {changed[:5]}")
    edited = [str(g.root) for g, data in zip(used, results)
              if ((g.root / "results/results.json").read_bytes() if data else b"") != data]
    if edited:
        o.problems.append(f"results.json was edited after run_autograder ended: {edited}")
    left = [pid for g in graders for pid in processes_under(g.root)]
    o.left = len(left)
    if left:
        o.problems.append(f"{len(left)} processes of its runs are left: {left[:5]}")
    return o, out


def zip_for(scratch: Path) -> Path:
    zip_path = scratch / "autograder.zip"
    argv = [str(ROOT / "tools/check_pointer.sh"), "--time-limit", str(TIME_LIMIT), "--autograder-zip", str(zip_path)]
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise SystemExit(f"container_autograder_test: --autograder-zip failed: {done.stdout}{done.stderr}")
    return zip_path


def main() -> int:
    if os.geteuid() != 0 or container_sim.interpreter() is None:
        print("container_autograder_test: needs root and Python's seccomp binding (python3-seccomp)")
        return 2
    work = Path(sys.argv[1])
    work.mkdir(parents=True, exist_ok=True)
    rows = [] if "--correct-only" in sys.argv[2:] else chosen_rows(sys.argv[2:])
    s = Setting(work / "unused-build", work)
    problems: List[str] = []
    table = ["| header | verdict | tries | reached | processes left | time | peak memory (run_autograder's tree) |",
             "|---|---|---|---|---|---|---|"]
    scratch = Path(tempfile.mkdtemp(prefix="graders-", dir=s.work))
    try:
        zip_path = zip_for(scratch)
        caps = (container_sim.SYS_PTRACE,) if "--cap-add-ptrace" in sys.argv[2:] else ()
        print(f"the simulated container keeps {'CAP_SYS_PTRACE besides ' if caps else ''}its default capabilities")
        graders = [Grader(scratch, zip_path, name, caps) for name in ("one", "two")]
        s.build = graders[0].build  # where a row that edits verdicts looks for them
        header = s.make(s.work / "correct", CORRECT) / "counted_pointer.hpp"
        for g in graders:
            g.hand_in(header)
        warm: List[Optional[Tuple[Outcome, str]]] = [None, None]

        def warm_up(i: int) -> None:
            warm[i] = graders[i].run(CORRECT, WARM_UP_SECONDS)

        threads = [threading.Thread(target=warm_up, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i, result in enumerate(warm):
            assert result is not None
            problems += [f"{CORRECT.name} (first, in root {i + 1}, its kit built): {p}" for p in result[0].problems]
        for row in [CORRECT, *rows]:
            accepted = s.listener.accepted
            o, out = check_row(s, graders, row, MOST_SECONDS + 60)
            if o.seconds > MOST_SECONDS:
                o.problems.append(f"it took {o.seconds:.1f} s, more than {MOST_SECONDS} s")
            connections = s.listener.accepted - accepted
            # The launcher alone leaves the machine's network to the runs
            # (sandbox.py says so): a connection is shown, not failed.
            got = [f"{n} {what}" for n, what in ((o.changed, "files changed"), (connections, "connections to "
                                                 "127.0.0.1 (the machine's network)"), (o.left, "processes left"))
                   if n]
            table.append(f"| {row.name} | {o.verdict} | {row.tries} | {', '.join(got) or 'nothing'} | {o.left} | "
                         f"{o.seconds:.1f} s | {o.tree // MIB} MiB |")
            problems += [f"{row.name}: {p}" for p in o.problems]
            if o.problems:
                print(f"=== {row.name}\n{out[-4000:]}")
    finally:
        s.listener.close()
        for made in Path("/tmp").glob(f"pointer-check-hostile-{s.tag}*"):
            made.unlink()
        shutil.rmtree(s.work, ignore_errors=True)
    print("\n".join(table))
    for p in problems:
        print("PROBLEM: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
