"""A recorded run as data: reading one, what it shows at a step, and where
two runs part. Nothing here runs a program."""
import difflib
import json
import re
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

Run = Dict[str, Any]
Step = Dict[str, Any]
# One value as a step shows it: (what it is, its count, its holders' names).
Holding = Tuple[str, int, Tuple[str, ...]]

MADE_BY = "counted_ptr step-through"
FORMAT = 3  # recorder.py's FORMAT_VERSION: holders with no value and the release message's own step came with 3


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


# What a fault may be, in the order a step's faults are named: the program's
# own (a count that is not its number of holders, a value read after its
# deletion, a signal) and those found against the other run (its output,
# standard error, holders and counts at a line, the way through the driver).
FAULTS = ("signal", "count", "deleted", "output", "standard error", "holders", "counts", "the way through the driver")
# Why a difference inside a line is harmless, by what it is.
HARMLESS = {
    "moved": "A holder was made or assigned by moving where the other run copies: the value is handed over, and "
             "the count is the same once the line is done.",
    "vector": "The vector relocates its elements another way (by copying when the copy constructor is not "
              "noexcept, by moving when there is a move constructor): once the line is done the holders, counts "
              "and output are the same.",
    "member": "The pointer's own members make holders of their own (a local or a parameter, as copy-and-swap "
              "does): once the line is done the holders, counts and output are the same.",
    "inside": "The steps inside this line differ, but once the line is done the holders, counts and output are "
              "the same.",
}
MEMBER = re.compile(r"^counted_ptr<.*>::")


def in_member(step: Step) -> bool:
    """Whether a member of the pointer is running at this step (it may be
    half-way through changing its holder), other than a last holder's
    destructor that has only just begun."""
    return step.get("event") != "release" and any(MEMBER.match(c["function"]) for c in step.get("calls", []))


def own_faults(run: Run) -> List[Dict[str, Any]]:
    """What a run shows wrong on its own, step by step: a value whose count
    is not its number of holders, a value read after its deletion, the
    program stopped by a signal. A step inside a member of the pointer is
    not judged: the member may be half-way through."""
    found = []
    for k, step in enumerate(run["steps"]):
        event = str(step.get("event", ""))
        if event.startswith("signal "):
            found.append({"step": k + 1, "what": ["signal"], "says": f"The program was stopped by {event[7:]}."})
        elif event.startswith("stopped"):
            found.append({"step": k + 1, "what": ["signal"], "says": f"The program was {event}."})
        if in_member(step):
            continue
        for value in step["values"]:
            holders = [h for h in step["holders"] if h.get("value") == value["id"]]
            label = f"{value['type']} {value['shown']}" if value["type"] == "Tracer" else str(value["shown"])
            if value.get("deleted"):
                found.append({"step": k + 1, "what": ["deleted"],
                              "says": f"{label} is read after it was deleted: "
                                      f"{_plural(len(holders), 'holder still points', 'holders still point')} at it."})
            elif len(holders) != value["count"]:
                found.append({"step": k + 1, "what": ["count"],
                              "says": f"{label}: {_plural(len(holders), 'holder')}, but count {value['count']}."})
    return found


def _plural(n: int, one: str, more: str = "") -> str:
    return f"{n} {one}" if n == 1 else f"{n} {more or one + 's'}"


def _line_steps(run: Run) -> List[int]:
    return [k for k, s in enumerate(run["steps"]) if is_line_step(s)]


def _key(step: Step) -> Tuple[Any, ...]:
    return step["line"], tuple(f["function"] for f in step["stack"]), step.get("event", "")


def _at_line(run: Run, index: int) -> Dict[str, Any]:
    held = holdings(run["steps"][index])
    return {"output": output_so_far(run, index), "standard error": errors_so_far(run, index),
            "holders": sorted((v, names) for v, _, names in held), "counts": sorted((v, c) for v, c, _ in held)}


def _inside(run: Run, index: int) -> Tuple[Any, ...]:
    """What a step inside a line did, and who held what after it."""
    return did_text(run["steps"][index], _names(run, index)), tuple(holdings(run["steps"][index]))


def _why_harmless(ours: Run, theirs: Run, a: range, b: range) -> str:
    steps = [ours["steps"][k] for k in a] + [theirs["steps"][k] for k in b]
    if any(s.get("did", {}).get("what") == "moved" for s in steps):
        return "moved"
    if any(MEMBER.match(c["function"]) for s in steps for c in s.get("calls", [])):
        return "member"
    if any(str(s.get("inside", "")).startswith("std::vector<") for s in steps):
        return "vector"
    return "inside"


def compare(ours: Run, theirs: Run) -> Dict[str, Any]:
    """Where `ours` goes wrong, judged on its own and against `theirs`, and
    where it differs harmlessly. The two runs' line steps (the stops before
    each line of the driver) are paired in order; at each pair the output,
    standard error, holders and counts so far must be the same, and a
    difference there is charged to the line that ran just before. Steps
    inside a line that differ while the line ends the same are notes, each
    with why it is harmless. Returns {"faults": [...], "notes": [...],
    "first fault": the first fault with both runs' step side by side, or
    None}."""
    lines_a, lines_b = _line_steps(ours), _line_steps(theirs)
    matcher = difflib.SequenceMatcher(None, [_key(ours["steps"][k]) for k in lines_a],
                                      [_key(theirs["steps"][k]) for k in lines_b], autojunk=False)
    # Paired line steps, as indices into lines_a and lines_b.
    paired = [(i + n, j + n) for i, j, size in matcher.get_matching_blocks() for n in range(size)]
    pairs = [(lines_a[i], lines_b[j]) for i, j in paired]
    faults = own_faults(ours)
    notes: List[Dict[str, Any]] = []
    previous: Optional[Tuple[int, int]] = None  # the pair before, as steps
    for n, ((i, j), (a, b)) in enumerate(zip(paired, pairs)):
        if n and (i, j) != (paired[n - 1][0] + 1, paired[n - 1][1] + 1):
            faults.append({"step": pairs[n - 1][0] + 1, "what": ["the way through the driver"],
                           "says": "After this line the program goes another way through the driver than the "
                                   "other run."})
        here, there = _at_line(ours, a), _at_line(theirs, b)
        what = [name for name in FAULTS if name in here and here[name] != there[name]]
        at = previous[0] if previous is not None else a
        if any(at < f["step"] <= a + 1 for f in faults if f["what"][0] in ("count", "deleted", "signal")):
            # The line's own fault was found inside it: its holders and counts
            # are that fault's, not another.
            what = [w for w in what if w not in ("holders", "counts")]
        if what:
            # Charged to the line that ran before this stop.
            faults.append({"step": at + 1, "what": what, "says": _line_fault(ours, at, what, here, there)})
        elif previous is not None:
            inside_a, inside_b = range(previous[0] + 1, a), range(previous[1] + 1, b)
            # The first step inside the line at which the two differ (or at
            # which one has run out of steps).
            parts = next((n for n in range(max(len(inside_a), len(inside_b)))
                          if n >= len(inside_a) or n >= len(inside_b) or
                          _inside(ours, inside_a[n]) != _inside(theirs, inside_b[n])), None)
            if parts is not None:
                kind = _why_harmless(ours, theirs, inside_a, inside_b)
                notes.append({"step": (inside_a[parts] if parts < len(inside_a) else a) + 1, "what": kind,
                              "why": HARMLESS[kind]})
        previous = (a, b)
    left_a = len(lines_a) - 1 - paired[-1][0] if paired else len(lines_a)
    left_b = len(lines_b) - 1 - paired[-1][1] if paired else len(lines_b)
    if left_a or left_b:
        faults.append({"step": (pairs[-1][0] if pairs else 0) + 1, "what": ["the way through the driver"],
                       "says": "After this line the run " + ("stops sooner than" if left_a < left_b else
                                                             "goes on further than") + " the other run."})
    faults.sort(key=lambda f: (f["step"], min(FAULTS.index(w) for w in f["what"])))
    first_fault: Optional[Dict[str, Any]] = None
    if faults:
        k = faults[0]["step"] - 1
        first_fault = {**faults[0], "ours": _brief(ours, k), "theirs": _brief(theirs, _matching(pairs, k, theirs))}
    return {"faults": faults, "notes": notes, "first fault": first_fault}


def _line_fault(run: Run, index: int, what: List[str], here: Dict[str, Any], there: Dict[str, Any]) -> str:
    line = run["steps"][index]["line"]
    where = f"Line {line}" if line else "The run"
    said = []
    if "output" in what or "standard error" in what:
        said.append("writes other " + " and ".join(w for w in what if w in ("output", "standard error")) +
                    " than the other run")
    if "holders" in what:
        said.append("leaves holders holding other values (here " + _held(here["holders"]) + "; there " +
                    _held(there["holders"]) + ")")
    elif "counts" in what:
        said.append("leaves other counts (here " + _counted(here["counts"]) + "; there " +
                    _counted(there["counts"]) + ")")
    return where + " " + ", and ".join(said) + "."


def _held(held: List[Tuple[str, Tuple[str, ...]]]) -> str:
    return "; ".join(f"{value}: {', '.join(names)}" for value, names in held) or "none"


def _counted(counts: List[Tuple[str, int]]) -> str:
    return ", ".join(f"{value}: count {count}" for value, count in counts) or "none"


def _matching(pairs: List[Tuple[int, int]], index: int, theirs: Run) -> int:
    """The step of `theirs` that stands where `index` of ours does: as far
    past the last paired line step as it is, within that line."""
    before = [(a, b) for a, b in pairs if a <= index]
    if not before:
        return index
    a, b = before[-1]
    return min(b + (index - a), line_end(theirs, b) if index > a else b)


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
