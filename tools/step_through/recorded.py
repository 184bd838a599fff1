"""A recorded run as data: reading one, what it shows at a step, and where
two runs part. Nothing here runs a program."""
import json
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

Run = Dict[str, Any]
Step = Dict[str, Any]
# One value as a step shows it: (what it is, its count, its holders' names).
Holding = Tuple[str, int, Tuple[str, ...]]

MADE_BY = "counted_ptr step-through"
FORMAT = 2  # recorder.py's FORMAT_VERSION: the steps inside a line came with 2


def load(path: Path) -> Run:
    """A run written by the recorder; ValueError when the file is not one."""
    try:
        run = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError(f"{path}: not a recorded run ({e})") from e
    if not isinstance(run, dict) or run.get("made by") != MADE_BY or not isinstance(run.get("steps"), list):
        raise ValueError(f"{path}: not a recorded run (no \"made by\": \"{MADE_BY}\")")
    if run.get("format") != FORMAT:
        raise ValueError(f"{path}: a run recorded in format {run.get('format')}, not {FORMAT}: record it again")
    return run


def value_label(value: Dict[str, Any]) -> str:
    return str(value["shown"])


def holdings(step: Step) -> List[Holding]:
    """Each shared value of a step, with its count and the names of its
    holders in the order the step lists them."""
    found = []
    for value in step["values"]:
        names = tuple(h["name"] for h in step["holders"] if h.get("value") == value["id"])
        found.append((value_label(value), int(value["count"]), names))
    return found


def output_so_far(run: Run, index: int) -> str:
    return str(run["output"])[: run["steps"][index]["output"]]


def errors_so_far(run: Run, index: int) -> str:
    return str(run["errors"])[: run["steps"][index].get("errors", 0)]


def new_output(run: Run, index: int) -> str:
    before = run["steps"][index - 1]["output"] if index > 0 else 0
    return str(run["output"])[before: run["steps"][index]["output"]]


def pause_steps(run: Run) -> List[int]:
    """The index of each pause's step, in order."""
    return [k for k, s in enumerate(run["steps"]) if str(s.get("event", "")).startswith("pause")]


def did_text(step: Step, holders: Optional[Dict[int, str]] = None) -> Optional[str]:
    """What a fine step did, in words: "copied counted_ptr cp2 from cp1"."""
    did = step.get("did")
    if not did:
        return None
    names = holders or {}
    who = did.get("name") if did["class"] != "Tracer" else f"Tracer {did.get('val')}"
    text = f"{did['what']} {did['class']} {who}" if did["class"] != "Tracer" else f"{did['what']} {who}"
    if did.get("from") is not None:
        text += f" from {names.get(did['from'], 'another holder')}"
    return text


def _names(run: Run, index: int) -> Dict[int, str]:
    """Every holder's name at this step and the one before."""
    names: Dict[int, str] = {}
    for k in (index - 1, index):
        if 0 <= k < len(run["steps"]):
            names.update({h["id"]: h["name"] for h in run["steps"][k]["holders"]})
    return names


def is_line_step(step: Step) -> bool:
    """A stop before a line runs, not one inside it."""
    return not step.get("did") and step.get("event") != "release"


def line_end(run: Run, index: int) -> int:
    """The index of the line step that ends the line this step is in (the
    next line step), or the last step's."""
    steps = run["steps"]
    return next((j for j in range(index + 1, len(steps)) if is_line_step(steps[j])), len(steps) - 1)


def _signature(run: Run, index: int) -> Dict[str, Any]:
    """What is compared at a step. The output and the standard error are
    those written by the end of the step's line: two runs that write the
    same line's output through different copies inside it do not differ
    there, and a line that writes otherwise differs from its start."""
    step = run["steps"][index]
    held = holdings(step)
    end = line_end(run, index)
    return {
        "line": (step["line"], tuple(f["function"] for f in step["stack"]), step.get("inside")),
        "done": did_text(step, _names(run, index)),
        "holders": sorted((v, names) for v, _, names in held),
        "counts": sorted((v, c) for v, c, _ in held),
        "output": output_so_far(run, end),
        "standard error": errors_so_far(run, end),
    }


# What may differ, in the order a difference is named.
ASPECTS = ("output", "standard error", "holders", "counts", "done", "line")


def first_difference(ours: Run, theirs: Run) -> Optional[Dict[str, Any]]:
    """The first step at which the holders, the counts, the output or the
    standard error so far of `ours` are not those of `theirs`, or at which
    the two are at different lines or did different things; None when they
    never differ. Steps are taken in order: the driver is the same program,
    so equal runs stop at the same lines. `ours` and `theirs` are what each
    run shows at that step, side by side."""
    length = max(len(ours["steps"]), len(theirs["steps"]))
    for k in range(length):
        if k >= len(ours["steps"]) or k >= len(theirs["steps"]):
            return {"step": k + 1, "what": ["the number of steps"], "ours": _brief(ours, k),
                    "theirs": _brief(theirs, k)}
        a, b = _signature(ours, k), _signature(theirs, k)
        what = [name for name in ASPECTS if a[name] != b[name]]
        if what:
            return {"step": k + 1, "what": what, "ours": _brief(ours, k), "theirs": _brief(theirs, k)}
    return None


def _tail(text: str, lines: int = 6) -> str:
    return "\n".join(text.split("\n")[-lines:])


def _brief(run: Run, index: int) -> Optional[Dict[str, Any]]:
    """What the page shows of a run at one step."""
    if index >= len(run["steps"]):
        return None
    step = run["steps"][index]
    before = run["steps"][index - 1] if index > 0 else {"output": 0, "errors": 0}
    values = []
    for value, (_, count, names) in zip(step["values"], holdings(step)):
        values.append({"shown": value["shown"], "type": value["type"], "count": count, "holders": list(names)})
    start = max((j for j in range(index + 1) if is_line_step(run["steps"][j])), default=0)
    end = line_end(run, index)
    return {
        "line": step["line"],
        "inside": step.get("inside"),
        "line output": str(run["output"])[run["steps"][start]["output"]: run["steps"][end]["output"]],
        "line errors": str(run["errors"])[run["steps"][start].get("errors", 0): run["steps"][end].get("errors", 0)],
        "did": did_text(step, _names(run, index)),
        "values": values,
        "new output": str(run["output"])[before["output"]: step["output"]],
        "new errors": str(run["errors"])[before.get("errors", 0): step.get("errors", 0)],
        "output tail": _tail(output_so_far(run, index)),
        "errors tail": _tail(errors_so_far(run, index)),
    }
