"""Records one run of the demonstration, step by step, from inside gdb.

Run as `gdb -batch -x recorder.py PROGRAM` with STEP_THROUGH_JSON naming the
file to write and STEP_THROUGH_OUTPUT the file that the program's standard
output goes to. The program runs with its standard input at end of file and
its standard output unbuffered (stdbuf -o0), so that the file holds, at every
stop, exactly what the program has written so far.

A step is a stop at a line of the driver (the source file that holds
`main`), or at the start of a destructor of the last holder of a value. At
each step the recorder writes down the call stack, each live `counted_ptr`
(found by the class name) with the value it points at (`operator->`) and
that value's count (`count()`), the traced elements alive and how many bytes
of output the program had written. A pointer is live from its constructor's
end to its destructor's start: the recorder follows every constructor and
destructor of `counted_ptr` and `Tracer`, not the debugger's scopes.
"""

import json
import os
import re
import signal
import threading
import time
from typing import Dict, List, Optional, Set, Tuple

import gdb  # type: ignore[import-not-found]  # only inside gdb

POINTER_CLASS = "counted_ptr"
ELEMENT_CLASS = "Tracer"
PAUSE_FUNCTION = "wait_for_key"
MAX_ELEMENTS = 100000  # more in a vector of the program is taken for one not built yet
FORMAT_VERSION = 1
MADE_BY = "counted_ptr step-through"


def short_type(name: str) -> str:
    """A type's name as the code writes it."""
    name = re.sub(r"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string",
                  name)
    return re.sub(r"std::__cxx11::", "std::", name)


def short_function(frame: gdb.Frame) -> str:
    name = frame.name() or "??"
    name = name.replace("(anonymous namespace)::", "")
    return short_type(name)


def class_of(t: gdb.Type) -> str:
    """The name of a class type, without its template arguments."""
    name = t.strip_typedefs().unqualified().name or ""
    return name.split("<", 1)[0]


def is_pointer_type(t: gdb.Type) -> bool:
    t = t.strip_typedefs()
    return t.code == gdb.TYPE_CODE_STRUCT and class_of(t) == POINTER_CLASS


class Lifetimes:
    """The objects of one class whose constructor has begun, and whose
    destructor has not: address -> an id of its own (a new one when an
    address is used again)."""

    def __init__(self) -> None:
        self.started: Dict[int, int] = {}
        self.next_id = 0

    def constructing(self, address: int) -> None:
        self.started[address] = self.next_id
        self.next_id += 1

    def destroying(self, address: int) -> Optional[int]:
        return self.started.pop(address, None)


pointers = Lifetimes()
elements = Lifetimes()


def this_address(frame: gdb.Frame) -> int:
    return int(frame.read_var("this"))


class ConstructorStart(gdb.Breakpoint):
    def __init__(self, spec: str, lifetimes: Lifetimes) -> None:
        super().__init__(spec, internal=True)
        self.lifetimes = lifetimes

    def stop(self) -> bool:
        self.lifetimes.constructing(this_address(gdb.newest_frame()))
        return False


class ElementDestructorStart(gdb.Breakpoint):
    def stop(self) -> bool:
        elements.destroying(this_address(gdb.newest_frame()))
        return False


class PointerDestructorStart(gdb.Breakpoint):
    """Stops: whether this destructor releases a value is asked of count(),
    which a breakpoint's own handler may not call."""

    def stop(self) -> bool:
        return True


class DriverLine(gdb.Breakpoint):
    def stop(self) -> bool:
        return True


def vector_elements(vector: gdb.Value, size: int) -> Optional[List[int]]:
    """The addresses of a std::vector's elements (libstdc++'s layout), or
    None when what is there is no vector's (one not built yet)."""
    try:
        start = int(vector["_M_impl"]["_M_start"])
        finish = int(vector["_M_impl"]["_M_finish"])
        end = int(vector["_M_impl"]["_M_end_of_storage"])
    except gdb.error:
        return None
    if not start <= finish <= end or (finish - start) % size or (finish - start) // size > MAX_ELEMENTS \
            or (start == 0) != (end == 0):
        return None
    return [start + k * size for k in range((finish - start) // size)]


def under_construction() -> Tuple[Set[int], Set[int]]:
    """The objects whose constructor is running now, anywhere on the stack:
    pointers and elements."""
    building_pointers: Set[int] = set()
    building_elements: Set[int] = set()
    frame: Optional[gdb.Frame] = gdb.newest_frame()
    while frame is not None:
        name = frame.name() or ""
        for cls, found in ((POINTER_CLASS, building_pointers), (ELEMENT_CLASS, building_elements)):
            if re.search(rf"(^|::){cls}(<.*>)?::{cls}\(", name + "(") and "~" not in name:
                try:
                    found.add(this_address(frame))
                except (gdb.error, ValueError):
                    pass
        frame = frame.older()
    return building_pointers, building_elements


class Recorder:
    def __init__(self, driver: str, output_file: str) -> None:
        self.driver = driver
        self.output_file = output_file
        self.steps: List[dict] = []
        self.values: Dict[int, int] = {}  # a shared value's address -> its id while it is held
        self.next_value = 0
        self.pauses = 0
        self.unseen: List[str] = []
        self.call_cache: Dict[Tuple[str, str], gdb.Value] = {}

    # --- reading the program ------------------------------------------

    def call(self, type_name: str, address: int, method: str) -> gdb.Value:
        return gdb.parse_and_eval(f"(({type_name}*){address})->{method}()")

    def written(self) -> int:
        try:
            return os.path.getsize(self.output_file)
        except OSError:
            return 0

    def driver_frames(self) -> List[gdb.Frame]:
        """The frames of the driver's functions, innermost first."""
        found = []
        frame: Optional[gdb.Frame] = gdb.newest_frame()
        while frame is not None:
            sal = frame.find_sal()
            if sal.symtab is not None and sal.symtab.fullname() == self.driver:
                found.append(frame)
            frame = frame.older()
        return found

    def frame_variables(self, frame: gdb.Frame) -> List[Tuple[str, gdb.Value, bool, bool]]:
        """(name, value, is a reference, is declared on the frame's line) of
        each variable and argument of a frame whose declaration the frame has
        reached, outermost block first."""
        try:
            block = frame.block()
        except RuntimeError:
            return []
        blocks = []
        while block is not None and not block.is_global and not block.is_static:
            blocks.append(block)
            if block.function is not None:
                break
            block = block.superblock
        found = []
        line = frame.find_sal().line
        for b in reversed(blocks):
            for sym in b:
                if not (sym.is_variable or sym.is_argument):
                    continue
                if not sym.is_argument and sym.line > line:
                    continue
                try:
                    value = sym.value(frame)
                except (gdb.error, TypeError):
                    continue
                is_reference = value.type.strip_typedefs().code in (gdb.TYPE_CODE_REF, gdb.TYPE_CODE_RVALUE_REF)
                found.append((sym.name, value, is_reference, not sym.is_argument and sym.line == line))
        return found

    # --- one step ---------------------------------------------------------

    def snapshot(self, event: Optional[str], going: Optional[int] = None) -> dict:
        building_pointers, building_elements = under_construction()
        live = {a: i for a, i in pointers.started.items() if a not in building_pointers}
        if going is not None:
            live[going] = pointers.started.get(going, -1)
        live_elements = {a: i for a, i in elements.started.items() if a not in building_elements}
        frames = self.driver_frames()
        named: Dict[int, Tuple[str, int]] = {}  # a live pointer's address -> (name, frame index)
        stack = []
        for depth, frame in enumerate(reversed(frames)):  # outermost first
            variables = []
            for name, value, is_reference, declared_here in self.frame_variables(frame):
                target = value.referenced_value() if is_reference else value
                t = target.type.strip_typedefs()
                if is_pointer_type(t):
                    address = int(target.address)
                    if is_reference:
                        variables.append({"name": name, "refers to": address})
                    else:
                        named[address] = (name, depth)
                        variables.append({"name": name, "holder": address})
                elif t.code == gdb.TYPE_CODE_STRUCT and class_of(t) == "std::vector" and \
                        is_pointer_type(t.template_argument(0)):
                    if is_reference:
                        continue
                    addresses = vector_elements(target, t.template_argument(0).sizeof)
                    if addresses is None or declared_here:
                        variables.append({"name": name, "not built": True})
                        continue
                    for k, a in enumerate(addresses):
                        named.setdefault(a, (f"{name}[{k}]", depth))
                    variables.append({"name": name, "elements": addresses})
                elif t.code == gdb.TYPE_CODE_INT and not is_reference and t.sizeof >= 4:
                    variables.append({"name": name, "int": int(target)})
                elif t.code == gdb.TYPE_CODE_STRUCT and class_of(t) == ELEMENT_CLASS and not is_reference:
                    variables.append({"name": name, "element": int(target.address)})
            stack.append({"function": short_function(frame), "line": frame.find_sal().line, "variables": variables})
        sps = [int(f.read_register("sp")) for f in reversed(frames)]

        def frame_of_address(address: int) -> Optional[int]:
            # A temporary on the stack lies at or above its frame's stack
            # pointer and below its caller's.
            for depth in range(len(sps) - 1, -1, -1):
                if address >= sps[depth]:
                    return depth
            return None

        holders = []
        value_of: Dict[int, int] = {}
        shown: Dict[int, dict] = {}
        order = {a: k for k, a in enumerate(named)}
        for address, ident in sorted(live.items(), key=lambda item: (order.get(item[0], len(order)), item[1])):
            kind = "temporary"
            if address in named:
                name, depth = named[address]
                kind = "element" if "[" in name else "variable"
            else:
                name, depth = "(temporary)", frame_of_address(address)
            type_name = self.type_of(address)
            holder = {"id": ident, "name": name, "frame": depth, "kind": kind, "address": address}
            if type_name is None:
                holder["unreadable"] = "no counted_ptr type known at this address"
            else:
                holder["type"] = short_type(type_name)
                try:
                    holder["count"] = int(self.call(type_name, address, "count"))
                    target = self.call(type_name, address, "operator->")
                    value_address = int(target)
                    holder["value"] = self.value_id(value_address)
                    if holder["value"] not in shown:
                        shown[holder["value"]] = self.describe(target)
                    value_of[address] = holder["value"]
                except gdb.error as e:
                    holder["unreadable"] = str(e)
            if address == going:
                holder["going"] = True
            holders.append(holder)
        held_ids = {h["value"] for h in holders if "value" in h}
        for address in [a for a, v in self.values.items() if v not in held_ids]:
            del self.values[address]
        values = [dict(id=v, **shown[v]) for v in sorted(held_ids)]
        for value in values:
            counts = [h["count"] for h in holders if h.get("value") == value["id"]]
            value["count"] = counts[0]
        value_addresses = {}
        for h in holders:
            if "value" in h:
                value_addresses.setdefault(self.value_address(h["value"]), h["value"])
        tracers = []
        element_names = {}
        for frame_entry in stack:
            for var in frame_entry["variables"]:
                if "element" in var:
                    element_names[var["element"]] = var["name"]
        for address, ident in sorted(live_elements.items(), key=lambda item: item[1]):
            try:
                val = int(gdb.parse_and_eval(f"(({ELEMENT_CLASS}*){address})->val"))
            except gdb.error:
                continue
            if address in value_addresses:
                role = {"value": value_addresses[address]}
            elif address in element_names:
                role = {"name": element_names[address]}
            else:
                role = {"name": "(temporary)"}
            tracers.append(dict(id=ident, val=val, **role))
        innermost = frames[0] if frames else gdb.newest_frame()
        step = {
            "line": innermost.find_sal().line,
            "stack": stack,
            "holders": holders,
            "values": values,
            "tracers": tracers,
            "output": self.written(),
        }
        if frames and frames[0] != gdb.newest_frame():
            step["inside"] = short_function(gdb.newest_frame())
        if event:
            step["event"] = event
        for entry in stack:
            for var in entry["variables"]:
                if "holder" in var:
                    var["holder"] = live.get(var["holder"])
                elif "refers to" in var:
                    var["refers to"] = live.get(var["refers to"])
                elif "elements" in var:
                    var["elements"] = [live.get(a) for a in var["elements"]]
                elif "element" in var:
                    var["element"] = live_elements.get(var["element"])
        for h in holders:
            del h["address"]
        return step

    def value_id(self, address: int) -> int:
        if address not in self.values:
            self.values[address] = self.next_value
            self.next_value += 1
        return self.values[address]

    def value_address(self, ident: int) -> int:
        for a, v in self.values.items():
            if v == ident:
                return a
        return 0

    def type_of(self, address: int) -> Optional[str]:
        """The pointer type of the object at `address`, from the constructor
        that made it (remembered when it was first seen)."""
        return self.types.get(address)

    def describe(self, target: gdb.Value) -> dict:
        value = target.dereference()
        t = value.type.strip_typedefs()
        if t.code == gdb.TYPE_CODE_STRUCT and class_of(t) == ELEMENT_CLASS:
            return {"type": ELEMENT_CLASS, "shown": str(int(value["val"]))}
        try:
            text = value.format_string(pretty_structs=False)
        except gdb.error:
            text = str(value)
        return {"type": short_type(str(t)), "shown": text}

    types: Dict[int, str] = {}

    def add(self, step: dict) -> None:
        if self.steps:
            last = dict(self.steps[-1])
            last.pop("event", None)
            candidate = dict(step)
            candidate.pop("event", None)
            if last == candidate and "event" not in step:
                return
        self.steps.append(step)


def pointer_type_of_constructor(frame: gdb.Frame) -> Optional[str]:
    try:
        return str(frame.read_var("this").type.target().strip_typedefs().unqualified())
    except (gdb.error, ValueError):
        return None


class PointerConstructorStart(ConstructorStart):
    def stop(self) -> bool:
        frame = gdb.newest_frame()
        address = this_address(frame)
        pointers.constructing(address)
        type_name = pointer_type_of_constructor(frame)
        if type_name:
            Recorder.types[address] = type_name
        return False


def main() -> None:
    json_file = os.environ["STEP_THROUGH_JSON"]
    output_file = os.environ["STEP_THROUGH_OUTPUT"]
    errors_file = os.environ.get("STEP_THROUGH_ERRORS", os.devnull)
    began = time.monotonic()
    for setting in ("pagination off", "confirm off", "print pretty off", "width 0",
                    "exec-wrapper stdbuf -o0", "disable-randomization on"):
        gdb.execute(f"set {setting}")
    main_symbol = gdb.lookup_global_symbol("main")
    if main_symbol is None or main_symbol.symtab is None:
        raise SystemExit("recorder: the program has no debugging information for main")
    symtab = main_symbol.symtab
    driver = symtab.fullname()
    recorder = Recorder(driver, output_file)
    unseen = []
    for spec, make in ((f"{POINTER_CLASS}::{POINTER_CLASS}", lambda s: PointerConstructorStart(s, pointers)),
                       (f"{POINTER_CLASS}::~{POINTER_CLASS}", lambda s: PointerDestructorStart(s, internal=True)),
                       (f"{ELEMENT_CLASS}::{ELEMENT_CLASS}", lambda s: ConstructorStart(s, elements)),
                       (f"{ELEMENT_CLASS}::~{ELEMENT_CLASS}", lambda s: ElementDestructorStart(s, internal=True))):
        bp = make(spec)
        if not bp.locations:
            unseen.append(f"{spec}: no such function in the program (inlined or never emitted), "
                          "so the lifetimes it marks are not seen")
    for line in sorted(symtab.linetable().source_lines()):
        DriverLine(f"{driver}:{line}", internal=True)
    limit = float(os.environ.get("STEP_THROUGH_SECONDS", "60"))
    stalled = threading.Event()

    def interrupt() -> None:
        stalled.set()
        pid = gdb.selected_inferior().pid
        if pid:
            os.kill(pid, signal.SIGINT)

    timer = threading.Timer(limit, interrupt)
    timer.daemon = True
    timer.start()
    gdb.execute(f"run < /dev/null > {output_file} 2> {errors_file}")
    while gdb.selected_inferior().pid != 0 and gdb.selected_inferior().threads():
        if stalled.is_set():
            # Where it was when its time ran out, then no more.
            recorder.steps.append(recorder.snapshot(f"stopped: still running after {limit:g} s"))
            gdb.execute("kill")
            break
        frame = gdb.newest_frame()
        name = frame.name() or ""
        if f"~{POINTER_CLASS}" in name:
            address = this_address(frame)
            type_name = Recorder.types.get(address)
            releases = False
            if type_name is not None:
                try:
                    releases = int(recorder.call(type_name, address, "count")) == 1
                except gdb.error:
                    releases = False
            if releases and address in pointers.started:
                recorder.add(recorder.snapshot("release", going=address))
            pointers.destroying(address)
        elif frame.find_sal().symtab is not None and frame.find_sal().symtab.fullname() == driver:
            outermost = recorder.driver_frames()[-1]
            if short_function(outermost) == "main":  # not the static initialisation before it
                event = None
                entering = not recorder.steps or recorder.steps[-1]["stack"][-1:] == [] or \
                    recorder.steps[-1]["stack"][-1]["function"] != PAUSE_FUNCTION
                if short_function(frame) == PAUSE_FUNCTION and entering:
                    recorder.pauses += 1
                    event = f"pause {recorder.pauses}"
                recorder.add(recorder.snapshot(event))
        try:
            gdb.execute("continue", to_string=True)
        except gdb.error:
            break
    timer.cancel()
    with open(output_file, "rb") as f:
        output = f.read()
    end_state = {"line": None, "stack": [], "holders": [], "values": [], "tracers": [], "output": len(output),
                 "event": "end"}
    recorder.steps.append(end_state)
    exit_code = gdb.parse_and_eval("$_exitcode")
    exit_signal = gdb.parse_and_eval("$_exitsignal")
    try:
        errors = open(errors_file, "rb").read().decode("utf-8", "replace")
    except OSError:
        errors = ""
    # The value each step lets go: held at the step before, not at this one.
    for before, after in zip(recorder.steps, recorder.steps[1:]):
        held_after = {v["id"] for v in after["values"]}
        released = [v for v in before["values"] if v["id"] not in held_after]
        if released:
            after["released"] = released
    with open(driver, encoding="utf-8") as f:
        source = f.read().splitlines()
    run = {
        "made by": MADE_BY,
        "format": FORMAT_VERSION,
        "driver": os.path.basename(driver),
        "source": source,
        "output": output.decode("utf-8", "replace"),
        "errors": errors,
        "exit status": None if exit_code.type.code == gdb.TYPE_CODE_VOID else int(exit_code),
        "exit signal": None if exit_signal.type.code == gdb.TYPE_CODE_VOID else int(exit_signal),
        "steps": recorder.steps,
        "unseen": unseen,
        "seconds": round(time.monotonic() - began, 2),
    }
    with open(json_file, "w", encoding="utf-8") as f:
        json.dump(run, f, indent=None, separators=(",", ":"))


main()
