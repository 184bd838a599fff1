"""GitHub Classroom's workflow, run here step by step as a runner runs it,
with no network: the check's tests use it on the workflow that
tools/check_pointer.sh --github-classroom writes.

What is real: the workflow file is read as YAML (the block subset that it
is written in; anything else is refused, not guessed), its steps run in
their order in a workspace, each `run:` with bash as GitHub runs it
(`bash --noprofile --norc -eo pipefail`) under the step's time limit, and
every command of the check runs for real.

What is simulated, from the actions' documented inputs and outputs:
- actions/checkout: the repository's files are copied into the workspace;
- sudo: the tests run as root, so a shim on PATH runs the command as it is;
- GitHub Classroom's command grader: runs `setup-command`, then `command`
  in a shell in the workspace under `timeout` minutes; the test passes
  when the command exits with status 0, and then scores `max-score`, else
  0; its output `result` is that outcome as base64 of JSON
  {"version": 1, "status", "max_score", "tests": [{"name", "status",
  "score", "message", ...}]};
- GitHub Classroom's reporter: reads each runner of `runners` from the
  environment variable named for it in capitals, ending in _RESULTS, and
  adds up the scores and maximum scores: the points that the Classroom
  is given.

  python3 classroom_runner.py REPOSITORY WORKSPACE   (prints each step and the points)
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

WORKFLOW = ".github/workflows/classroom.yml"
CHECKOUT = "actions/checkout@v4"
COMMAND_GRADER = "classroom-resources/autograding-command-grader@v1"
REPORTER = "classroom-resources/autograding-grading-reporter@v1"
EXPRESSION = re.compile(r"\$\{\{\s*steps\.([A-Za-z0-9_-]+)\.outputs\.([A-Za-z0-9_-]+)\s*\}\}")


class YamlError(Exception):
    """What the small reader does not read."""


def _scalar(text: str) -> Any:
    text = text.strip()
    if text.startswith('"'):
        return json.loads(text)
    if re.fullmatch(r"-?\d+", text):
        return int(text)
    if text in ("true", "false"):
        return text == "true"
    if not text or text[0] in "'{[&*!|>%@`" or ": " in text or " #" in text:
        raise YamlError(f"not read here: {text!r}")
    return text


def _lines(text: str) -> List[Tuple[int, str]]:
    out = []
    for raw in text.splitlines():
        if not raw.strip() or raw.lstrip().startswith("#"):
            continue
        if "\t" in raw[:len(raw) - len(raw.lstrip())]:
            raise YamlError("a tab in the indentation")
        out.append((len(raw) - len(raw.lstrip(" ")), raw.strip()))
    return out


def _key_value(text: str) -> Tuple[str, str]:
    if text.startswith('"'):
        end = text.index('"', 1)
        while text[end - 1] == "\\":
            end = text.index('"', end + 1)
        key, rest = json.loads(text[:end + 1]), text[end + 1:]
    else:
        key, sep, rest = text.partition(":")
        if not sep:
            raise YamlError(f"not a key: {text!r}")
        rest = ":" + rest
    if not rest.startswith(":"):
        raise YamlError(f"not a key: {text!r}")
    return key, rest[1:].strip()


def _block(lines: List[Tuple[int, str]], i: int, indent: int) -> Tuple[Any, int]:
    if lines[i][1].startswith("- "):
        items = []
        while i < len(lines) and lines[i][0] == indent and lines[i][1].startswith("- "):
            inner = lines[i][1][2:]
            if ":" not in inner or inner.startswith('"') and inner.endswith('"'):
                items.append(_scalar(inner))
                i += 1
                continue
            sub = [(indent + 2, inner)]
            i += 1
            while i < len(lines) and lines[i][0] > indent:
                sub.append(lines[i])
                i += 1
            value, _ = _block(sub, 0, indent + 2)
            items.append(value)
        return items, i
    mapping: Dict[str, Any] = {}
    while i < len(lines) and lines[i][0] == indent:
        key, rest = _key_value(lines[i][1])
        if key in mapping:
            raise YamlError(f"the key {key!r} twice")
        i += 1
        if rest:
            mapping[key] = _scalar(rest)
        elif i < len(lines) and lines[i][0] > indent:
            mapping[key], i = _block(lines, i, lines[i][0])
        elif i < len(lines) and lines[i][0] == indent and lines[i][1].startswith("- "):
            mapping[key], i = _block(lines, i, indent)
        else:
            mapping[key] = None
    if i < len(lines) and lines[i][0] > indent:
        raise YamlError(f"unexpected indentation at {lines[i][1]!r}")
    return mapping, i


def read_yaml(text: str) -> Any:
    lines = _lines(text)
    value, end = _block(lines, 0, 0)
    if end != len(lines):
        raise YamlError(f"not read: {lines[end][1]!r}")
    return value


@dataclass
class Step:
    name: str
    kind: str  # "run", or the action it uses
    output: str = ""
    status: int = 0


@dataclass
class Run:
    steps: List[Step] = field(default_factory=list)
    points: Dict[str, Tuple[int, int]] = field(default_factory=dict)  # runner id -> (score, max score)
    tests: Dict[str, Tuple[int, int]] = field(default_factory=dict)  # test name -> (score, max score)
    total: Tuple[int, int] = (0, 0)
    failed_step: Optional[str] = None


def _expand(value: str, outputs: Dict[str, Dict[str, str]]) -> str:
    return EXPRESSION.sub(lambda m: outputs.get(m.group(1), {}).get(m.group(2), ""), value)


def command_grader(inputs: Dict[str, Any], workspace: Path, env: Dict[str, str]) -> Tuple[str, str]:
    """(its output `result`, what it printed), as the action documents it."""
    seconds = 60 * int(inputs.get("timeout", 10))
    printed = ""
    if inputs.get("setup-command"):
        setup = subprocess.run(["sh", "-c", inputs["setup-command"]], cwd=workspace, env=env, capture_output=True,
                               text=True, timeout=seconds, stdin=subprocess.DEVNULL)
        printed += setup.stdout + setup.stderr
    try:
        done = subprocess.run(["sh", "-c", inputs["command"]], cwd=workspace, env=env, capture_output=True,
                              text=True, timeout=seconds, stdin=subprocess.DEVNULL)
        passed, said = done.returncode == 0, done.stdout + done.stderr
    except subprocess.TimeoutExpired:
        passed, said = False, f"the command did not end within {seconds} s"
    worth = int(inputs.get("max-score", 0))
    status = "pass" if passed else "fail"
    result = {"version": 1, "status": status, "max_score": worth,
              "tests": [{"name": inputs["test-name"], "status": status, "score": worth if passed else 0,
                         "message": said, "test_code": inputs["command"], "filename": "", "line_no": 0}]}
    return base64.b64encode(json.dumps(result).encode()).decode(), printed + said


def reporter(inputs: Dict[str, Any], env: Dict[str, str]
             ) -> Tuple[Dict[str, Tuple[int, int]], Dict[str, Tuple[int, int]], str]:
    """Each runner's (score, max score), each test's, and the report it
    prints."""
    points: Dict[str, Tuple[int, int]] = {}
    tests: Dict[str, Tuple[int, int]] = {}
    lines = []
    for runner in [r.strip() for r in str(inputs["runners"]).split(",") if r.strip()]:
        encoded = env.get(f"{runner.upper()}_RESULTS", "")
        result = json.loads(base64.b64decode(encoded).decode()) if encoded else {"max_score": 0, "tests": []}
        score = sum(int(t.get("score", 0)) for t in result["tests"])
        points[runner] = (score, int(result["max_score"]))
        for t in result["tests"]:
            tests[t["name"]] = (int(t.get("score", 0)), int(result["max_score"]))
            lines.append(f"{t['name']}: {t['status']} {t['score']}/{result['max_score']}")
    total = (sum(p[0] for p in points.values()), sum(p[1] for p in points.values()))
    lines.append(f"Points {total[0]}/{total[1]}")
    return points, tests, "\n".join(lines) + "\n"


def run_workflow(repository: Path, workspace: Path, instead_of: Optional[Dict[str, Callable[[Path], None]]] = None
                 ) -> Run:
    """Runs the workflow of `repository` in `workspace` (made new); a step
    named in `instead_of` is replaced by that function of the workspace."""
    flow = read_yaml((repository / WORKFLOW).read_text(encoding="utf-8"))
    jobs = flow["jobs"]
    if list(jobs) != ["run-autograding-tests"]:
        raise YamlError(f"jobs {list(jobs)}")
    job = jobs["run-autograding-tests"]
    if job.get("if") != "${{ github.actor != 'github-classroom[bot]' }}":
        raise YamlError(f"the job's condition {job.get('if')!r}")
    shims = Path(tempfile.mkdtemp(prefix="shims-"))
    (shims / "sudo").write_text('#!/bin/sh\nexec "$@"\n')
    (shims / "sudo").chmod(0o755)
    env = {**os.environ, "PATH": f"{shims}{os.pathsep}{os.environ.get('PATH', '')}", "GITHUB_WORKSPACE":
           str(workspace), "CI": "true", "GITHUB_ACTIONS": "true"}
    outputs: Dict[str, Dict[str, str]] = {}
    run = Run()
    try:
        for step in job["steps"]:
            name = step.get("name", "")
            if instead_of and name in instead_of:
                instead_of[name](workspace)
                run.steps.append(Step(name, "(replaced in this test)"))
                continue
            if "run" in step:
                limit = 60 * int(step.get("timeout-minutes", 360))
                try:
                    done = subprocess.run(["bash", "--noprofile", "--norc", "-eo", "pipefail", "-c", step["run"]],
                                          cwd=workspace, env=env, capture_output=True, text=True, timeout=limit,
                                          stdin=subprocess.DEVNULL)
                    run.steps.append(Step(name, "run", done.stdout + done.stderr, done.returncode))
                except subprocess.TimeoutExpired:
                    run.steps.append(Step(name, "run", f"stalled: stopped after {limit} s", 124))
                if run.steps[-1].status != 0:
                    run.failed_step = name  # GitHub skips the steps after a failed one
                    break
                continue
            action = step["uses"]
            if action == CHECKOUT:
                if workspace.exists():
                    shutil.rmtree(workspace)
                shutil.copytree(repository, workspace, symlinks=True)
                run.steps.append(Step(name, action))
            elif action == COMMAND_GRADER:
                result, printed = command_grader(step["with"], workspace, env)
                outputs[step["id"]] = {"result": result}
                run.steps.append(Step(name, action, printed))
            elif action == REPORTER:
                step_env = {**env, **{k: _expand(str(v), outputs) for k, v in step.get("env", {}).items()}}
                run.points, run.tests, printed = reporter(step["with"], step_env)
                run.total = (sum(p[0] for p in run.points.values()), sum(p[1] for p in run.points.values()))
                run.steps.append(Step(name, action, printed))
            else:
                raise YamlError(f"an action that is not simulated here: {action}")
    finally:
        shutil.rmtree(shims, ignore_errors=True)
    return run


if __name__ == "__main__":
    done = run_workflow(Path(sys.argv[1]), Path(sys.argv[2]))
    for s in done.steps:
        print(f"=== {s.name} ({s.kind}, status {s.status})\n{s.output}")
    print(f"points: {done.total[0]} of {done.total[1]}")
    sys.exit(1 if done.failed_step else 0)
