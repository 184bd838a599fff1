"""Records one run of the demonstration, step by step, from inside gdb.

Run as `gdb -nx -batch -x recorder.py PROGRAM` with STEP_THROUGH_JSON naming
the file to write and STEP_THROUGH_OUTPUT the file that the program's
standard output goes to (STEP_THROUGH_ERRORS its standard error,
STEP_THROUGH_SECONDS its time limit). The program runs with its standard
input at end of file and its standard output unbuffered (stdbuf -o0), so
that at every stop the file holds exactly what the program has written.

A step is a stop at a line of the driver (the source file that holds
`main`), or at the start of the destructor of a value's last holder. At each
step the recorder writes down the call stack, each live `counted_ptr`
(found by the class name, whatever its members) with the value it points at
(`operator->`) and that value's count (`count()`), the traced elements alive
and how many bytes the program had written. A pointer is live from its
constructor's end to its destructor's start: the recorder follows every
constructor and destructor of `counted_ptr` and `Tracer` instead of the
debugger's scopes, which show objects before they are built.
"""

import json
import os
import re
import shlex
import signal
import threading
import time
from typing import Any, Dict, List, NamedTuple, Optional, Set, Tuple

import gdb  # only inside gdb

POINTER_CLASS = "counted_ptr"
ELEMENT_CLASS = "Tracer"
PAUSE_FUNCTION = "wait_for_key"
MADE_BY = "counted_ptr step-through"
FORMAT_VERSION = 1
MAX_ELEMENTS = 100000  # a vector said to hold more is taken for one not built yet

Json = Dict[str, Any]


def short_type(name: str) -> str:
    """A type's name as the code writes it."""
    name = name.replace("std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
                        "std::string")
    return name.replace("std::__cxx11::", "std::")


def short_function(frame: gdb.Frame) -> str:
    return short_type((frame.name() or "??").replace("(anonymous namespace)::", ""))


def class_of(t: gdb.Type) -> str:
    """The name of a class type, without its template arguments."""
    return (t.strip_typedefs().unqualified().name or "").split("<", 1)[0]


def is_pointer_type(t: gdb.Type) -> bool:
    t = t.strip_typedefs()
    return t.code == gdb.TYPE_CODE_STRUCT and class_of(t) == POINTER_CLASS


def this_address(frame: gdb.Frame) -> int:
    return int(frame.read_var("this"))


def is_constructor(name: str, cls: str) -> bool:
    return re.search(rf"(^|::){cls}(<.*>)?::{cls}\(", name + "(") is not None


# --- lifetimes ------------------------------------------------------------------


class Lifetimes:
    """The objects of one class whose constructor has begun and whose
    destructor has not: address -> an id of its own (a new one when an
    address is used again)."""

    def __init__(self) -> None:
        self.started: Dict[int, int] = {}
        self.next_id = 0

    def constructing(self, address: int) -> None:
        self.started[address] = self.next_id
        self.next_id += 1

    def destroying(self, address: int) -> None:
        self.started.pop(address, None)


pointers = Lifetimes()
elements = Lifetimes()
pointer_types: Dict[int, str] = {}  # a pointer's address -> its type, from its constructor


class Activity:
    """Whether the program has run any of the pointer's members since the
    last step: until it does, every pointer's count and value are as they
    were, and the recorder does not call count() and operator-> again. The
    breakpoints that see it are off while the recorder calls them itself."""
    ran = True
    breakpoints: List[gdb.Breakpoint] = []


activity = Activity()
# The members a holder's count or value can change through, besides the
# constructors and the destructor: what the program calls.
MEMBERS = ("operator=", "operator*", "operator->", "count")


class PointerConstructorStart(gdb.Breakpoint):
    def stop(self) -> bool:
        frame = gdb.newest_frame()
        address = this_address(frame)
        pointers.constructing(address)
        pointer_types[address] = str(frame.read_var("this").type.target().strip_typedefs().unqualified())
        activity.ran = True
        return False


class MemberStart(gdb.Breakpoint):
    def stop(self) -> bool:
        activity.ran = True
        return False


class ElementConstructorStart(gdb.Breakpoint):
    def stop(self) -> bool:
        elements.constructing(this_address(gdb.newest_frame()))
        return False


class ElementDestructorStart(gdb.Breakpoint):
    def stop(self) -> bool:
        elements.destroying(this_address(gdb.newest_frame()))
        return False


class Stopping(gdb.Breakpoint):
    """A real stop: a pointer's destructor (whether it releases is asked of
    count(), which a breakpoint's own handler may not call), or a line of
    the driver."""

    def stop(self) -> bool:
        return True


def under_construction() -> Tuple[Set[int], Set[int]]:
    """The pointers and the elements whose constructor is running now,
    anywhere on the stack."""
    building: Tuple[Set[int], Set[int]] = (set(), set())
    frame: Optional[gdb.Frame] = gdb.newest_frame()
    while frame is not None:
        name = frame.name() or ""
        for cls, found in ((POINTER_CLASS, building[0]), (ELEMENT_CLASS, building[1])):
            if is_constructor(name, cls):
                try:
                    found.add(this_address(frame))
                except (gdb.error, ValueError):
                    pass
        frame = frame.older()
    return building


def vector_elements(vector: gdb.Value, size: int) -> Optional[List[int]]:
    """The addresses of a std::vector's elements (libstdc++'s layout), or
    None when what is there is no vector's (one not built yet)."""
    try:
        impl = vector["_M_impl"]
        start, finish, end = (int(impl[m]) for m in ("_M_start", "_M_finish", "_M_end_of_storage"))
    except gdb.error:
        return None
    if not start <= finish <= end or (finish - start) % size or (finish - start) // size > MAX_ELEMENTS \
            or (start == 0) != (end == 0):
        return None
    return [start + k * size for k in range((finish - start) // size)]


class Variable(NamedTuple):
    name: str
    value: gdb.Value
    reference: bool
    declared_here: bool  # on the frame's current line: being built, or not yet


# --- the recording -----------------------------------------------------------------


class Recorder:
    def __init__(self, driver: str, output_file: str, errors_file: str) -> None:
        self.driver = driver
        self.output_file = output_file
        self.errors_file = errors_file
        self.steps: List[Json] = []
        self.values: Dict[int, int] = {}  # a held value's address -> its id
        self.next_value = 0
        self.pauses = 0
        self.functions: Dict[Tuple[str, str], Tuple[gdb.Value, gdb.Type]] = {}
        # A pointer's address -> its count, its value's address and what that
        # value is, as read since the program last ran a member of the pointer.
        self.readings: Dict[int, Tuple[int, int, Json]] = {}

    def call(self, type_name: str, address: int, method: str) -> gdb.Value:
        """Calls a member function of the pointer at `address` in the
        program: through the function itself, found once, which takes half
        the time of an expression that gdb parses and resolves each time."""
        key = (type_name, method)
        if key not in self.functions:
            function = gdb.parse_and_eval(f"{type_name}::{method}")
            self.functions[key] = (function, gdb.lookup_type(type_name).pointer())
        function, pointer = self.functions[key]
        for bp in activity.breakpoints:
            bp.enabled = False
        try:
            return function(gdb.Value(address).cast(pointer))
        finally:
            for bp in activity.breakpoints:
                bp.enabled = True

    @staticmethod
    def written(path: str) -> int:
        try:
            return os.path.getsize(path)
        except OSError:
            return 0

    def driver_frames(self) -> List[gdb.Frame]:
        """The frames of the driver's functions, innermost first."""
        found = []
        frame: Optional[gdb.Frame] = gdb.newest_frame()
        while frame is not None:
            symtab = frame.find_sal().symtab
            if symtab is not None and symtab.fullname() == self.driver:
                found.append(frame)
            frame = frame.older()
        return found

    def variables(self, frame: gdb.Frame) -> List[Variable]:
        """Each argument of a frame's function and each variable whose
        declaration the frame has reached, outermost block first."""
        try:
            block: Optional[gdb.Block] = frame.block()
        except RuntimeError:
            return []
        blocks = []
        while block is not None and not block.is_global and not block.is_static:
            blocks.append(block)
            if block.function is not None:
                break
            block = block.superblock
        line = frame.find_sal().line
        found = []
        for b in reversed(blocks):
            for sym in b:  # type: ignore[attr-defined]  # a block is iterable
                if not (sym.is_variable or sym.is_argument) or (not sym.is_argument and sym.line > line):
                    continue
                try:
                    value = sym.value(frame)
                except (gdb.error, TypeError):
                    continue
                reference = value.type.strip_typedefs().code in (gdb.TYPE_CODE_REF, gdb.TYPE_CODE_RVALUE_REF)
                found.append(Variable(sym.name, value, reference, not sym.is_argument and sym.line == line))
        return found

    def frame_entry(self, frame: gdb.Frame, depth: int, named: Dict[int, Tuple[str, int]]) -> Json:
        """A frame as the step shows it; the pointers it names go into
        `named` (address -> name, frame)."""
        shown: List[Json] = []
        for var in self.variables(frame):
            target = var.value.referenced_value() if var.reference else var.value
            t = target.type.strip_typedefs()
            if is_pointer_type(t):
                address = int(target.address)
                if var.reference:
                    shown.append({"name": var.name, "refers to": address})
                else:
                    named[address] = (var.name, depth)
                    shown.append({"name": var.name, "holder": address})
            elif t.code == gdb.TYPE_CODE_STRUCT and class_of(t) == "std::vector" and \
                    is_pointer_type(t.template_argument(0)) and not var.reference:
                addresses = vector_elements(target, t.template_argument(0).sizeof)
                if addresses is None or var.declared_here:
                    shown.append({"name": var.name, "not built": True})
                    continue
                for k, a in enumerate(addresses):
                    named.setdefault(a, (f"{var.name}[{k}]", depth))
                shown.append({"name": var.name, "elements": addresses})
            elif var.reference:
                continue
            elif t.code == gdb.TYPE_CODE_INT and t.sizeof >= 4:
                shown.append({"name": var.name, "int": int(target)})
            elif t.code == gdb.TYPE_CODE_STRUCT and class_of(t) == ELEMENT_CLASS:
                shown.append({"name": var.name, "element": int(target.address)})
        return {"function": short_function(frame), "line": frame.find_sal().line, "variables": shown}

    def value_id(self, address: int) -> int:
        if address not in self.values:
            self.values[address] = self.next_value
            self.next_value += 1
        return self.values[address]

    @staticmethod
    def describe(target: gdb.Value) -> Json:
        """What a shared value is, as its box shows it."""
        value = target.dereference()
        t = value.type.strip_typedefs()
        if t.code == gdb.TYPE_CODE_STRUCT and class_of(t) == ELEMENT_CLASS:
            return {"type": ELEMENT_CLASS, "shown": str(int(value["val"]))}
        try:
            text = value.format_string(pretty_structs=False)
        except gdb.error:
            text = str(value)
        return {"type": short_type(str(t)), "shown": text}

    def read_holder(self, address: int, ident: int, name: str, depth: Optional[int], kind: str,
                    shown: Dict[int, Json]) -> Json:
        holder: Json = {"id": ident, "name": name, "frame": depth, "kind": kind}
        type_name = pointer_types.get(address)
        if type_name is None:
            holder["unreadable"] = "its constructor was not seen"
            return holder
        holder["type"] = short_type(type_name)
        try:
            if address not in self.readings:
                target = self.call(type_name, address, "operator->")
                self.readings[address] = (int(self.call(type_name, address, "count")), int(target),
                                          self.describe(target))
            count, value_address, description = self.readings[address]
            holder["count"] = count
            holder["value"] = self.value_id(value_address)
            shown.setdefault(holder["value"], description)
        except gdb.error as e:
            holder["unreadable"] = str(e)
        return holder

    def snapshot(self, event: Optional[str], going: Optional[int] = None) -> Json:
        if activity.ran:
            self.readings.clear()
            activity.ran = False
        building_pointers, building_elements = under_construction()
        live = {a: i for a, i in pointers.started.items() if a not in building_pointers}
        live_elements = {a: i for a, i in elements.started.items() if a not in building_elements}
        frames = self.driver_frames()
        named: Dict[int, Tuple[str, int]] = {}
        stack = [self.frame_entry(f, depth, named) for depth, f in enumerate(reversed(frames))]
        stack_pointers = [int(f.read_register("sp")) for f in reversed(frames)]

        def frame_of(address: int) -> Optional[int]:
            # A temporary on the stack lies at or above its frame's stack
            # pointer (the stack grows down) and below its caller's.
            for depth in range(len(stack_pointers) - 1, -1, -1):
                if address >= stack_pointers[depth]:
                    return depth
            return None

        order = {a: k for k, a in enumerate(named)}
        holders: List[Json] = []
        shown: Dict[int, Json] = {}
        value_addresses: Dict[int, int] = {}
        for address, ident in sorted(live.items(), key=lambda item: (order.get(item[0], len(order)), item[1])):
            if address in named:
                name, depth = named[address]
                holder = self.read_holder(address, ident, name, depth, "element" if "[" in name else "variable",
                                          shown)
            else:
                holder = self.read_holder(address, ident, "(temporary)", frame_of(address), "temporary", shown)
            if address == going:
                holder["going"] = True
            holders.append(holder)
        held = {h["value"] for h in holders if "value" in h}
        for address, ident in list(self.values.items()):
            if ident in held:
                value_addresses[address] = ident
            else:
                del self.values[address]  # released: an address used again is a new value
        values = []
        for ident in sorted(held):
            counts = [h["count"] for h in holders if h.get("value") == ident]
            values.append({"id": ident, **shown[ident], "count": counts[0]})
        local_elements = {v["element"]: v["name"] for f in stack for v in f["variables"] if "element" in v}
        tracers = []
        for address, ident in sorted(live_elements.items(), key=lambda item: item[1]):
            try:
                val = int(gdb.Value(address).cast(gdb.lookup_type(ELEMENT_CLASS).pointer()).dereference()["val"])
            except gdb.error:
                continue
            role: Json = {"value": value_addresses[address]} if address in value_addresses else \
                {"name": local_elements.get(address, "(temporary)")}
            tracers.append({"id": ident, "val": val, **role})
        # Addresses give way to ids, which stay the same from step to step.
        for entry in stack:
            for var in entry["variables"]:
                for key, ids in (("holder", live), ("refers to", live), ("element", live_elements)):
                    if key in var:
                        var[key] = ids.get(var[key])
                if "elements" in var:
                    var["elements"] = [live.get(a) for a in var["elements"]]
        step: Json = {
            "line": frames[0].find_sal().line if frames else None,
            "stack": stack,
            "holders": holders,
            "values": values,
            "tracers": tracers,
            "output": self.written(self.output_file),
            "errors": self.written(self.errors_file),
        }
        if frames and frames[0] != gdb.newest_frame():
            step["inside"] = short_function(gdb.newest_frame())
        if event:
            step["event"] = event
        return step

    def add(self, step: Json) -> None:
        """Adds a step unless it shows just what the last one showed."""
        if self.steps and "event" not in step and {k: v for k, v in self.steps[-1].items() if k != "event"} == step:
            return
        self.steps.append(step)

    def at_destructor(self, frame: gdb.Frame) -> None:
        """A pointer's destructor starts: a step when it is its value's last
        holder (its count is 1), and the pointer is no longer live."""
        address = this_address(frame)
        type_name = pointer_types.get(address)
        if type_name is not None and address in pointers.started:
            try:
                last = int(self.call(type_name, address, "count")) == 1
            except gdb.error:
                last = False
            if last:
                self.add(self.snapshot("release", going=address))
        pointers.destroying(address)
        activity.ran = True

    def at_driver_line(self, frame: gdb.Frame) -> None:
        frames = self.driver_frames()
        if short_function(frames[-1]) != "main":
            return  # the static initialisation before main
        event = None
        was_pausing = bool(self.steps) and bool(self.steps[-1]["stack"]) and \
            self.steps[-1]["stack"][-1]["function"] == PAUSE_FUNCTION
        if short_function(frame) == PAUSE_FUNCTION and not was_pausing:
            self.pauses += 1
            event = f"pause {self.pauses}"
        self.add(self.snapshot(event))


def set_breakpoints(driver: str, symtab: gdb.Symtab) -> List[str]:
    """Follows every constructor and destructor of the two classes, and
    stops at every line of the driver; says what it cannot follow."""
    unseen = []
    for location, kind in ((f"{POINTER_CLASS}::{POINTER_CLASS}", PointerConstructorStart),
                           (f"{POINTER_CLASS}::~{POINTER_CLASS}", Stopping),
                           (f"{ELEMENT_CLASS}::{ELEMENT_CLASS}", ElementConstructorStart),
                           (f"{ELEMENT_CLASS}::~{ELEMENT_CLASS}", ElementDestructorStart)):
        bp = kind(location, internal=True)
        if not bp.locations:
            unseen.append(f"{location}: not in the program (inlined or never made), so the lifetimes it marks are "
                          "not seen")
    activity.breakpoints = [MemberStart(f"{POINTER_CLASS}::{member}", internal=True) for member in MEMBERS]
    for line in sorted(symtab.linetable().source_lines()):  # type: ignore[attr-defined]  # stubs: "source_lnes"
        Stopping(f"{driver}:{line}", internal=True)
    return unseen


def main() -> None:
    json_file = os.environ["STEP_THROUGH_JSON"]
    output_file = os.environ["STEP_THROUGH_OUTPUT"]
    errors_file = os.environ.get("STEP_THROUGH_ERRORS", os.devnull)
    limit = float(os.environ.get("STEP_THROUGH_SECONDS", "60"))
    began = time.monotonic()
    for setting in ("pagination off", "confirm off", "print pretty off", "width 0", "exec-wrapper stdbuf -o0",
                    "disable-randomization on"):
        gdb.execute(f"set {setting}")
    main_symbol = gdb.lookup_global_symbol("main")
    if main_symbol is None or main_symbol.symtab is None:
        raise SystemExit("recorder: the program has no debugging information for main")
    driver = main_symbol.symtab.fullname()
    recorder = Recorder(driver, output_file, errors_file)
    unseen = set_breakpoints(driver, main_symbol.symtab)

    # At the time limit the program is interrupted; where it was is the
    # last step.
    stalled = threading.Event()

    def interrupt() -> None:
        stalled.set()
        pid = gdb.selected_inferior().pid
        if pid:
            os.kill(pid, signal.SIGINT)

    timer = threading.Timer(limit, interrupt)
    timer.daemon = True
    timer.start()
    gdb.execute(f"run < /dev/null > {shlex.quote(output_file)} 2> {shlex.quote(errors_file)}")
    while gdb.selected_inferior().pid != 0 and gdb.selected_inferior().threads():
        if stalled.is_set():
            recorder.steps.append(recorder.snapshot(f"stopped: still running after {limit:g} s"))
            gdb.execute("kill")
            break
        frame = gdb.newest_frame()
        symtab = frame.find_sal().symtab
        if f"~{POINTER_CLASS}" in (frame.name() or ""):
            recorder.at_destructor(frame)
        elif symtab is not None and symtab.fullname() == driver:
            recorder.at_driver_line(frame)
        try:
            gdb.execute("continue", to_string=True)
        except gdb.error:
            break
    timer.cancel()
    with open(output_file, "rb") as out:
        output = out.read()
    recorder.steps.append({"line": None, "stack": [], "holders": [], "values": [], "tracers": [],
                           "output": len(output), "errors": recorder.written(errors_file), "event": "end"})
    # Bytes written give way to characters of the text, as the page counts.
    try:
        with open(errors_file, "rb") as err:
            error_bytes = err.read()
    except OSError:
        error_bytes = b""
    for step in recorder.steps:
        step["output"] = len(output[: step["output"]].decode("utf-8", "ignore"))
        step["errors"] = len(error_bytes[: step["errors"]].decode("utf-8", "ignore"))
    # What each step lets go: the values held at the step before it, not at it.
    for before, after in zip(recorder.steps, recorder.steps[1:]):
        held = {v["id"] for v in after["values"]}
        released = [v for v in before["values"] if v["id"] not in held]
        if released:
            after["released"] = released
    exit_code = gdb.parse_and_eval("$_exitcode")
    exit_signal = gdb.parse_and_eval("$_exitsignal")
    errors = error_bytes.decode("utf-8", "replace")
    with open(driver, encoding="utf-8") as source:
        lines = source.read().splitlines()
    run = {
        "made by": MADE_BY,
        "format": FORMAT_VERSION,
        "driver": os.path.basename(driver),
        "source": lines,
        "output": output.decode("utf-8", "replace"),
        "errors": errors,
        "exit status": None if exit_code.type.code == gdb.TYPE_CODE_VOID else int(exit_code),
        "exit signal": None if exit_signal.type.code == gdb.TYPE_CODE_VOID else int(exit_signal),
        "steps": recorder.steps,
        "unseen": unseen,
        "seconds": round(time.monotonic() - began, 2),
    }
    with open(json_file, "w", encoding="utf-8") as f:
        json.dump(run, f, ensure_ascii=False, separators=(",", ":"))


main()
