"""Makes Gradescope's autograder.zip with tools/check_pointer.sh
--autograder-zip, lays out a temporary root as Gradescope does (the zip
unpacked in source/, run_autograder copied beside it, the submission in
submission/), runs run_autograder there on a correct, a faulty, a
non-building and a missing submission, and holds each results.json to
Gradescope's contract and to what corpus.json expects of the header.

  autograder_test.py WORK_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

sys.dont_write_bytecode = True  # nothing written into the source tree
from corpus_test import BEHAVIOURS, student_made_from_project_header  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
ALIASED = BEHAVIOURS[5]
# The points the zip is made with: unequal, and one behaviour worth nothing.
POINTS = {"exact trace": 3, "pauses": 2, ALIASED: 0}
POINTS_TOML = "".join(f'"{name}" = {n}\n' for name, n in POINTS.items())
VISIBILITIES = {"visible", "hidden", "after_due_date", "after_published"}
# An absolute path: a slash that starts a word, then a name and another slash.
ABSOLUTE = re.compile(r"(?:^|[\s'\"(=:])/[\w.-]+/")


@dataclass
class Case:
    name: str
    corpus: Optional[str]  # the corpus header handed in; None: none at all
    where: str  # its folder inside the submission ("" at the top)
    shows: List[str]  # texts that results.json's output must show ({line 1}: where a made header's change is)
    # Whether a sandbox can be made. Where not (a bwrap that always fails
    # comes first on PATH, as in a container that forbids namespaces), the
    # container is the only containment.
    sandbox: bool = True


CASES = [
    Case("correct", "count_first", "", ["counted_pointer.hpp: PASS, 8 of 8 behaviours hold."]),
    Case("correct, handed in inside a folder", "one_allocation", "hw3",
         ["hw3/counted_pointer.hpp: PASS, 8 of 8 behaviours hold."]),
    Case("faulty", "announces_silent_release", "",
         ['at line 13: expected nothing there, got "Destructing counted pointer" after "Destor 0"']),
    Case("faulty in the behaviour worth nothing", "releases_old_value_before_taking_rhs", "",
         ["Checked but worth no points here: " + ALIASED]),
    Case("not building", "missing_semicolon", "", ["does not compile", "counted_pointer.hpp:{line 1}:2: error: "]),
    Case("missing", None, "", ["There is no counted_pointer.hpp", "notes.txt"]),
    Case("correct, where no sandbox can be made", "count_first", "",
         ["counted_pointer.hpp: PASS, 8 of 8 behaviours hold."], sandbox=False),
]
CONTAINMENT = {True: "containment: the check's own sandbox (bubblewrap)",
               False: "containment: the check's own sandbox without namespaces"}


def worth(name: str) -> int:
    return POINTS.get(name, 1)


def strings(value: Any) -> List[str]:
    if isinstance(value, str):
        return [value]
    if isinstance(value, dict):
        return [s for v in value.values() for s in strings(v)]
    if isinstance(value, list):
        return [s for v in value for s in strings(v)]
    return []


def hand_in(case: str, folder: Path, cases: Dict[str, Any]) -> Dict[str, int]:
    """Puts the corpus header `case` in `folder`, made from this project's
    header where corpus.json says so; where its changes begin."""
    if "made_from_project_header" in cases[case]:
        lines, problems = student_made_from_project_header(HERE / "corpus" / case, folder,
                                                           cases[case]["made_from_project_header"])
        assert not problems, problems
        return lines
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(HERE / "corpus" / case / "counted_pointer.hpp", folder)
    return {}


def judge_results(case: Case, data: Any, expected: Dict[str, Any], root: Path, lines: Dict[str, int]) -> List[str]:
    problems: List[str] = []
    if not isinstance(data, dict):
        return ["results.json is not an object"]
    kinds: List[Tuple[str, Any]] = [("score", (int, float)), ("execution_time", (int, float)), ("output", str),
                                    ("visibility", str), ("stdout_visibility", str), ("tests", list)]
    for key, kind in kinds:
        if not isinstance(data.get(key), kind):
            problems.append(f"{key} is {data.get(key)!r}")
    if problems:
        return problems
    for key in ("visibility", "stdout_visibility"):
        if data[key] not in VISIBILITIES:
            problems.append(f"{key} is {data[key]!r}")
    tests = data["tests"]
    if [t.get("name") for t in tests] != BEHAVIOURS:
        problems.append(f"the tests are {[t.get('name') for t in tests]}, not one per behaviour")
        return problems
    failing = expected["does_not_hold"] if expected["verdict"] in ("PASS", "FAIL") else BEHAVIOURS
    for t in tests:
        name = t["name"]
        holds = name not in failing
        want = {"score": worth(name) if holds else 0, "max_score": worth(name),
                "status": "passed" if holds else "failed"}
        got = {k: t.get(k) for k in want}
        if got != want:
            problems.append(f"{name}: {got}, expected {want}")
        if not isinstance(t.get("output"), str) or not t["output"]:
            problems.append(f"{name}: no output")
        if t.get("visibility", "visible") not in VISIBILITIES:
            problems.append(f"{name}: visibility {t.get('visibility')!r}")
    holding = sum(worth(n) for n in BEHAVIOURS if n not in failing)
    if data["score"] != holding or sum(t["score"] for t in tests) != holding:
        problems.append(f"score {data['score']}, tests' scores {sum(t['score'] for t in tests)}; the behaviours "
                        f"that hold are worth {holding}")
    for text in (t.format(**lines) for t in case.shows):
        if text not in data["output"]:
            problems.append(f"the output does not show {text!r}")
    for text in strings(data):
        for path in (str(root), str(ROOT), "/usr/", "/tmp"):
            if path in text:
                problems.append(f"{path} is named in {text[:200]!r}")
        if ABSOLUTE.search(text):
            problems.append(f"an absolute path in {text[:200]!r}")
    return problems


def unpack(zip_path: Path, source: Path) -> None:
    """As Gradescope unpacks it, modes included."""
    with zipfile.ZipFile(zip_path) as z:
        for info in z.infolist():
            z.extract(info, source)
            mode = (info.external_attr >> 16) & 0o777
            if mode:
                os.chmod(source / info.filename, mode)


def main(argv: List[str]) -> int:
    work = Path(argv[0])
    work.mkdir(parents=True, exist_ok=True)
    expected_cases = json.loads((HERE / "corpus.json").read_text())["cases"]
    problems: List[str] = []
    with tempfile.TemporaryDirectory(dir=work) as scratch:
        root = Path(scratch) / "autograder"
        (root / "source").mkdir(parents=True)
        points = Path(scratch) / "points.toml"
        points.write_text(POINTS_TOML)
        zip_path = Path(scratch) / "autograder.zip"
        made = subprocess.run([str(ROOT / "tools/check_pointer.sh"), "--points", str(points), "--autograder-zip",
                               str(zip_path)], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        if made.returncode != 0:
            print(made.stdout + made.stderr)
            print("PROBLEM: --autograder-zip exited with status", made.returncode)
            return 1
        unpack(zip_path, root / "source")
        for name in ("setup.sh", "run_autograder"):
            if not os.access(root / "source" / name, os.X_OK):
                problems.append(f"{name} is not executable in the zip")
        shutil.copy2(root / "source/run_autograder", root / "run_autograder")
        failing_bwrap = Path(scratch) / "failing-bwrap"
        failing_bwrap.mkdir()
        (failing_bwrap / "bwrap").write_text("#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\n"
                                             "exit 1\n")
        (failing_bwrap / "bwrap").chmod(0o755)
        for case in CASES:
            env = {**os.environ, "AUTOGRADER_ROOT": str(root)}
            if not case.sandbox:
                env["PATH"] = f"{failing_bwrap}{os.pathsep}{env.get('PATH', '')}"
            submission = root / "submission"
            shutil.rmtree(submission, ignore_errors=True)
            shutil.rmtree(root / "results", ignore_errors=True)
            lines = hand_in(case.corpus, submission / case.where, expected_cases) if case.corpus else {}
            submission.mkdir(exist_ok=True)
            (submission / "notes.txt").write_text("my notes\n")
            expected = expected_cases[case.corpus] if case.corpus else {"verdict": "NO HEADER", "does_not_hold": []}
            try:
                done = subprocess.run([str(root / "run_autograder")], env=env,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=400)
            except subprocess.TimeoutExpired:
                problems.append(f"{case.name}: run_autograder did not end within 400 s")
                continue
            print(f"=== {case.name}\n{done.stdout}{done.stderr}")
            if done.returncode != 0:
                problems.append(f"{case.name}: run_autograder exited with status {done.returncode}")
            if not re.search("^" + re.escape(CONTAINMENT[case.sandbox]), done.stdout, re.M):
                problems.append(f"{case.name}: run_autograder does not say {CONTAINMENT[case.sandbox]!r}")
            try:
                data = json.loads((root / "results/results.json").read_text(encoding="utf-8"))
            except (OSError, ValueError) as e:
                problems.append(f"{case.name}: no valid results.json: {e}")
                continue
            print(json.dumps(data, indent=2))
            problems += [f"{case.name}: {p}" for p in judge_results(case, data, expected, root, lines)]
    for p in problems:
        print("PROBLEM:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
