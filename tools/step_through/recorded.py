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


def load(path: Path) -> Run:
    """A run written by the recorder; ValueError when the file is not one."""
    try:
        run = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError(f"{path}: not a recorded run ({e})") from e
    if not isinstance(run, dict) or run.get("made by") != MADE_BY or not isinstance(run.get("steps"), list):
        raise ValueError(f"{path}: not a recorded run (no \"made by\": \"{MADE_BY}\")")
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


def _signature(run: Run, index: int) -> Dict[str, Any]:
    step = run["steps"][index]
    held = holdings(step)
    return {
        "line": (step["line"], tuple(f["function"] for f in step["stack"])),
        "holders": sorted((v, names) for v, _, names in held),
        "counts": sorted((v, c) for v, c, _ in held),
        "output": output_so_far(run, index),
        "standard error": errors_so_far(run, index),
    }


def first_difference(ours: Run, theirs: Run) -> Optional[Dict[str, Any]]:
    """The first step at which the holders, the counts, the output or the
    standard error so far of `ours` are not those of `theirs`, or at which the two are at different
    lines; None when they never differ. Steps are taken in order: the driver
    is the same program, so equal runs stop at the same lines."""
    length = max(len(ours["steps"]), len(theirs["steps"]))
    for k in range(length):
        if k >= len(ours["steps"]) or k >= len(theirs["steps"]):
            return {"step": k + 1, "what": ["the number of steps"], "theirs": _brief(theirs, k)}
        a, b = _signature(ours, k), _signature(theirs, k)
        what = [name for name in ("output", "standard error", "holders", "counts", "line") if a[name] != b[name]]
        if what:
            return {"step": k + 1, "what": what, "theirs": _brief(theirs, k)}
    return None


def _brief(run: Run, index: int) -> Optional[Dict[str, Any]]:
    """What the page shows of the other run at one step."""
    if index >= len(run["steps"]):
        return None
    step = run["steps"][index]
    text = output_so_far(run, index)
    values = []
    for value, (_, count, names) in zip(step["values"], holdings(step)):
        values.append({"shown": value["shown"], "type": value["type"], "count": count, "holders": list(names)})
    return {
        "line": step["line"],
        "values": values,
        "output tail": "\n".join(text.split("\n")[-6:]),
    }
