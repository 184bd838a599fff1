"""Records one run of the demonstration, step by step, from inside gdb.

Run as `gdb -nx -batch -x recorder.py PROGRAM` with STEP_THROUGH_JSON naming
the file to write and STEP_THROUGH_OUTPUT the file that the program's
standard output goes to (STEP_THROUGH_ERRORS its standard error,
STEP_THROUGH_SECONDS its time limit). The program runs with its standard
input at end of file and its standard output unbuffered (stdbuf -o0), so
that at every stop the file holds exactly what the program has written.

There are two kinds of step. A line step is a stop at a line of the driver
(the source file that holds `main`), before that line runs, or at the start
of the destructor of a value's last holder. A fine step is the end of one
construction, copy, assignment or destruction of a `counted_ptr` or of a
`Tracer`, inside a line: it says what was done (`did`). At each step the
recorder writes down the call stack, each live `counted_ptr` (found by the
class name, whatever its members) with the value it points at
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
from typing import Any, Dict, List, NamedTuple, Optional, Set, Tuple, Union

import gdb  # only inside gdb

POINTER_CLASS = "counted_ptr"
ELEMENT_CLASS = "Tracer"
PAUSE_FUNCTION = "wait_for_key"
MADE_BY = "counted_ptr step-through"
FORMAT_VERSION = 3  # recorded.FORMAT, which reads it
MAX_ELEMENTS = 100000  # a vector said to hold more is taken for one not built yet
MAX_TEXT = 200  # characters of a string value shown
UNREADABLE = "unreadable"  # what a holder is when a call into it faulted

Json = Dict[str, Any]


def short_type(name: str) -> str:
    """A type's name as the code writes it, for libstdc++ and libc++."""
    for library in ("std::__cxx11::", "std::__1::"):
        name = name.replace(f"{library}basic_string<char, std::char_traits<char>, std::allocator<char> >",
                            "std::string")
        name = name.replace(f"{library}basic_string<char, {library}char_traits<char>, {library}allocator<char> >",
                            "std::string")
        name = name.replace(library, "std::")
    name = re.sub(r"\s+>", ">", name)
    return re.sub(r"std::vector<(.*), std::allocator<\1>>", r"std::vector<\1>", name)


def short_function(frame: gdb.Frame) -> str:
    return short_type((frame.name() or "??").replace("(anonymous namespace)::", ""))


def class_of(t: gdb.Type) -> str:
    """The name of a class type, without its template arguments."""
    name = (t.strip_typedefs().unqualified().name or "").split("<", 1)[0]
    return name.replace("std::__1::", "std::").replace("std::__cxx11::", "std::")


def is_pointer_type(t: gdb.Type) -> bool:
    t = t.strip_typedefs()
    return t.code == gdb.TYPE_CODE_STRUCT and class_of(t) == POINTER_CLASS


def is_reference(t: gdb.Type) -> bool:
    return t.strip_typedefs().code in (gdb.TYPE_CODE_REF, gdb.TYPE_CODE_RVALUE_REF)


def this_address(frame: gdb.Frame) -> int:
    return int(frame.read_var("this"))


def member_of(name: str) -> Optional[Tuple[str, str]]:
    """(class, member) of a function of one of the two classes followed:
    member is "constructor", "destructor" or the member's name."""
    for cls in (POINTER_CLASS, ELEMENT_CLASS):
        m = re.search(rf"(?:^|::){cls}(?:<.*>)?::(~?[\w=*\->]+)$", name)
        if m:
            member = m[1]
            return cls, "constructor" if member == cls else "destructor" if member == "~" + cls else member
    return None


def arguments(frame: gdb.Frame) -> List[Tuple[str, gdb.Value]]:
    """A member function's arguments besides `this`, in order."""
    found = []
    try:
        block: Optional[gdb.Block] = frame.block()
    except RuntimeError:
        return []
    while block is not None and block.function is None:
        block = block.superblock
    if block is None:
        return []
    for sym in block:  # type: ignore[attr-defined]  # a block is iterable
        if sym.is_argument and sym.name not in ("this", "__in_chrg", "__vtt_parm"):
            try:
                found.append((sym.name, sym.value(frame)))
            except (gdb.error, TypeError):
                pass
    return found


# --- lifetimes ------------------------------------------------------------------


class Lifetimes:
    """The objects of one class whose constructor has begun and whose
    destructor has not: address -> an id of its own (a new one when an
    address is used again)."""

    def __init__(self) -> None:
        self.started: Dict[int, int] = {}
        self.ever: Set[int] = set()  # every address one was built at
        self.next_id = 0

    def constructing(self, address: int) -> int:
        self.ever.add(address)
        self.started[address] = self.next_id
        self.next_id += 1
        return self.started[address]

    def destroying(self, address: int) -> Optional[int]:
        return self.started.pop(address, None)


pointers = Lifetimes()
elements = Lifetimes()
pointer_types: Dict[int, str] = {}  # a pointer's address -> its type, from its constructor


class Activity:
    """Whether the program has run any of the pointer's members since the
    last step: until it does, every pointer's count and value are as they
    were, and the recorder does not call count() and operator-> again. The
    breakpoints in the members are off while the recorder calls them itself."""
    ran = True
    breakpoints: List[gdb.Breakpoint] = []


activity = Activity()
# The members a holder's count or value can change through, besides the
# constructors, the destructor and operator=: what the program calls.
MEMBERS = ("operator*", "operator->", "count")


class MemberStart(gdb.Breakpoint):
    def stop(self) -> bool:
        activity.ran = True
        return False


class Stopping(gdb.Breakpoint):
    """A real stop: a line of the driver, or the start of a constructor,
    destructor or assignment followed (what each does is asked of the
    program, which a breakpoint's own handler may not do)."""

    def stop(self) -> bool:
        return True


class MemberEnd(gdb.FinishBreakpoint):
    """The return from one constructor, destructor or assignment: a fine
    step. One unwound by an exception is no step."""

    def __init__(self, frame: gdb.Frame, action: Json) -> None:
        super().__init__(frame, internal=True)
        self.action = action

    def stop(self) -> bool:
        return True

    def out_of_scope(self) -> None:
        pass


class Stop:
    """What the program last stopped for: the breakpoints, or a signal."""
    breakpoints: List[gdb.Breakpoint] = []
    signal: Optional[str] = None


last_stop = Stop()


def on_stop(event: object) -> None:
    last_stop.breakpoints = list(getattr(event, "breakpoints", []))
    last_stop.signal = getattr(event, "stop_signal", None)


class Running(NamedTuple):
    """What the stack holds now: the pointers and the elements whose
    constructor is running, and the innermost frame of a member of the
    pointer, if one is running."""
    pointers: Set[int]
    elements: Set[int]
    member: Optional[gdb.Frame]


def running() -> Running:
    now = Running(set(), set(), None)
    frame: Optional[gdb.Frame] = gdb.newest_frame()
    while frame is not None:
        which = member_of(frame.name() or "")
        if which is not None and which[0] == POINTER_CLASS and now.member is None:
            now = now._replace(member=frame)
        if which is not None and which[1] == "constructor":
            try:
                (now.pointers if which[0] == POINTER_CLASS else now.elements).add(this_address(frame))
            except (gdb.error, ValueError):
                pass
        frame = frame.older()
    return now


def new_storage() -> Optional[int]:
    """Where the storage that a growing std::vector is moving into begins:
    libstdc++'s __new_start, or the first element of libc++'s split buffer."""
    frame: Optional[gdb.Frame] = gdb.newest_frame()
    while frame is not None and (frame.name() or "").startswith("std::"):
        for name, member in (("__new_start", None), ("__v", "__first_")):
            try:
                value = frame.read_var(name)
                return int(value[member] if member else value)
            except (gdb.error, ValueError):
                continue
        frame = frame.older()
    return None


class CallFaulted(Exception):
    """A call that the recorder made into the program faulted; gdb unwound
    it, and the program goes on as if it had not been made."""


def vector_elements(vector: gdb.Value, size: int) -> Optional[List[int]]:
    """The addresses of a std::vector's elements (libstdc++'s layout or
    libc++'s), or None when what is there is no vector's (one not built yet)."""
    try:
        impl = vector["_M_impl"]
        start, finish = (int(impl[m]) for m in ("_M_start", "_M_finish"))
    except gdb.error:
        try:
            start, finish = (int(vector[m]) for m in ("__begin_", "__end_"))
        except gdb.error:
            return None
    if not start <= finish or (finish - start) % size or (finish - start) // size > MAX_ELEMENTS \
            or (start == 0 and finish != 0):
        return None
    return [start + k * size for k in range((finish - start) // size)]


def libcxx_text(value: gdb.Value) -> Optional[str]:
    """A libc++ std::string's characters, read from its layout (gdb has no
    printer for it): the short form inside the object, or the long one."""
    try:
        rep = value["__r_"]["__value_"]
        short = rep["__s"]
        fields = {f.name for f in short.type.strip_typedefs().fields()}
        if "__is_long_" in fields:  # libc++ 15 and later
            long, size = bool(int(short["__is_long_"])), int(short["__size_"])
        else:
            byte = int(short["__size_"])
            long, size = bool(byte & 1), byte >> 1
        if long:
            data, size = int(rep["__l"]["__data_"]), int(rep["__l"]["__size_"])
        else:
            data = int(short["__data_"].address)
        raw = gdb.selected_inferior().read_memory(data, min(size, MAX_TEXT)).tobytes()
    except (gdb.error, gdb.MemoryError):
        return None
    return '"' + raw.decode("utf-8", "replace").replace("\\", "\\\\").replace('"', '\\"') + '"'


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
        self.readings: Dict[int, Union[str, Tuple[int, int, Json]]] = {}
        self.names: Dict[int, str] = {}  # a holder's id -> its name at the last step
        self.moved_from: Set[int] = set()  # the addresses of holders moved from since they last got a value
        self.last_destroyed: Optional[int] = None  # the id of the pointer whose destructor began last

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
        except gdb.error as e:
            # With unwindonsignal on, gdb has put the program back as it was
            # before the call: the fault is the recorder's call, not the
            # program's, and gdb's own words are never shown.
            raise CallFaulted() from e
        finally:
            for bp in activity.breakpoints:
                bp.enabled = True

    @staticmethod
    def written(path: str) -> int:
        try:
            return os.path.getsize(path)
        except OSError:
            return 0

    def in_driver(self, frame: gdb.Frame) -> bool:
        symtab = frame.find_sal().symtab
        return symtab is not None and symtab.fullname() == self.driver

    def driver_frames(self) -> List[gdb.Frame]:
        """The frames of the driver's functions, innermost first."""
        found = []
        frame: Optional[gdb.Frame] = gdb.newest_frame()
        while frame is not None:
            if self.in_driver(frame):
                found.append(frame)
            frame = frame.older()
        return found

    def outside_frames(self) -> List[gdb.Frame]:
        """The frames inside the innermost frame of the driver, outermost
        first: the function the driver called, and within it every member of
        the pointer class (a student's own code, whose variables are shown)."""
        inside: List[gdb.Frame] = []
        frame: Optional[gdb.Frame] = gdb.newest_frame()
        while frame is not None and not self.in_driver(frame):
            inside.append(frame)
            frame = frame.older()
        if frame is None or not inside:
            return []
        inside.reverse()
        return [f for k, f in enumerate(inside) if k == 0 or (member_of(f.name() or "") or ("",))[0] == POINTER_CLASS]

    def variables(self, frame: gdb.Frame) -> List[Variable]:
        """Each argument of a frame's function, in order, then each variable
        whose declaration the frame has reached, in the order declared."""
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
        found: List[Tuple[int, int, Variable]] = []
        for b in reversed(blocks):
            for sym in b:  # type: ignore[attr-defined]  # a block is iterable
                if not (sym.is_variable or sym.is_argument) or sym.name in ("this", "__in_chrg") or \
                        (not sym.is_argument and sym.line > line):
                    continue
                try:
                    value = sym.value(frame)
                except (gdb.error, TypeError):
                    continue
                declared_here = not sym.is_argument and sym.line == line
                found.append((0 if sym.is_argument else 1, 0 if sym.is_argument else sym.line,
                              Variable(sym.name, value, is_reference(value.type), declared_here)))
        found.sort(key=lambda item: (item[0], item[1]))  # stable: arguments keep their order
        return [v for _, _, v in found]

    def frame_entry(self, frame: gdb.Frame, depth: int, named: Dict[int, Tuple[str, int, str]],
                    kind: str = "variable") -> Json:
        """A frame as the step shows it; the pointers it names go into
        `named` (address -> name, frame, kind)."""
        shown: List[Json] = []
        for var in self.variables(frame):
            try:
                target = var.value.referenced_value() if var.reference else var.value
                t = target.type.strip_typedefs()
            except gdb.error:
                continue
            if is_pointer_type(t):
                address = int(target.address)
                if var.reference:
                    shown.append({"name": var.name, "refers to": address})
                else:
                    named[address] = (var.name, depth, kind)
                    shown.append({"name": var.name, "holder": address})
            elif kind == "variable" and t.code == gdb.TYPE_CODE_STRUCT and class_of(t) == "std::vector" and \
                    is_pointer_type(t.template_argument(0)) and not var.reference:
                addresses = vector_elements(target, t.template_argument(0).sizeof)
                if addresses is None or var.declared_here:
                    shown.append({"name": var.name, "not built": True})
                    continue
                for k, a in enumerate(addresses):
                    named.setdefault(a, (f"{var.name}[{k}]", depth, "element"))
                shown.append({"name": var.name, "elements": addresses})
            elif var.reference or kind != "variable":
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
        """What a shared value is, as its box shows it; a value whose memory
        cannot be read is marked so, never shown in the debugger's words."""
        value = target.dereference()
        t = value.type.strip_typedefs()
        try:
            if t.code == gdb.TYPE_CODE_STRUCT and class_of(t) == ELEMENT_CLASS:
                return {"type": ELEMENT_CLASS, "shown": str(int(value["val"]))}
            text = libcxx_text(value) if "std::__1::" in str(t) else None
            if text is None:
                text = value.format_string(pretty_structs=False)
        except (gdb.error, gdb.MemoryError):
            text = None
        if text is None or "<error:" in text:
            return {"type": short_type(str(t)), "shown": "?", "unreadable": True}
        return {"type": short_type(str(t)), "shown": text}

    def read_holder(self, address: int, ident: int, where: Tuple[str, Optional[int], str], calls_allowed: bool,
                    shown: Dict[int, Json]) -> Json:
        name, depth, kind = where
        holder: Json = {"id": ident, "name": name, "frame": depth, "kind": kind}
        type_name = pointer_types.get(address)
        if type_name is None:
            holder["unreadable"] = "its constructor was not seen"
            return holder
        holder["type"] = short_type(type_name)
        if address not in self.readings:
            if not calls_allowed:
                holder["unreadable"] = "not read: the program had stopped on a signal"
                return holder
            self.readings[address] = self.reading(type_name, address)
        reading = self.readings[address]
        if reading == UNREADABLE:
            holder["unreadable"] = "freed memory: a call of count() or operator-> on it faulted"
            return holder
        if isinstance(reading, str):
            holder["empty"] = reading
            return holder
        count, value_address, description = reading
        holder["count"] = count
        holder["value"] = self.value_id(value_address)
        entry = shown.setdefault(holder["value"], dict(description))
        if description["type"] == ELEMENT_CLASS and value_address in elements.ever and \
                value_address not in elements.started:
            # The traced element there was destroyed: what is read there
            # is freed memory, not a value.
            entry["deleted"] = True
        return holder

    def reading(self, type_name: str, address: int) -> Union[str, Tuple[int, int, Json]]:
        """What a live holder holds, asked of the program: (count, the
        value's address, what the value is), or a holder with no value
        ("moved from", "no value"), or UNREADABLE when a call faulted on a
        holder that was not moved from."""
        try:
            target = self.call(type_name, address, "operator->")
            if int(target) == 0:
                return "moved from" if address in self.moved_from else "no value"
            return int(self.call(type_name, address, "count")), int(target), self.describe(target)
        except CallFaulted:
            return "moved from" if address in self.moved_from else UNREADABLE

    def snapshot(self, event: Optional[str], going: Optional[int] = None, did: Optional[Json] = None,
                 calls_allowed: bool = True) -> Json:
        now = running()
        # Inside a member of the pointer anything may have changed since the
        # last reading (members swapped or set by hand), so it is read again.
        if (activity.ran or now.member is not None) and calls_allowed:
            self.readings.clear()
            # The member still running may change them again before it returns.
            activity.ran = now.member is not None
        live = {a: i for a, i in pointers.started.items() if a not in now.pointers}
        live_elements = {a: i for a, i in elements.started.items() if a not in now.elements}
        frames = self.driver_frames()
        named: Dict[int, Tuple[str, int, str]] = {}
        stack = [self.frame_entry(f, depth, named) for depth, f in enumerate(reversed(frames))]
        outside = self.outside_frames() if frames else []
        calls = [self.frame_entry(f, len(stack) + k, named, "local") if member_of(f.name() or "") else
                 {"function": short_function(f), "line": f.find_sal().line, "variables": []}
                 for k, f in enumerate(outside)]
        # Where each frame's stack begins: a temporary on the stack lies at
        # or above its frame's stack pointer (the stack grows down) and below
        # its caller's.
        stack_pointers = [int(f.read_register("sp")) for f in (*reversed(frames), *outside)]
        vector_call = bool(calls) and calls[0]["function"].startswith("std::vector<")

        def where(address: int) -> Tuple[str, Optional[int], str]:
            if address in named:
                return named[address]
            if stack_pointers and address >= stack_pointers[0]:
                depth = min(d for d in range(len(stack_pointers)) if address >= stack_pointers[d])
                return "(temporary)", depth, "temporary"
            return ("(new storage)", None, "new storage") if vector_call else ("(free store)", None, "free store")

        holders: List[Json] = []
        shown: Dict[int, Json] = {}
        new_start = new_storage() if vector_call else None
        for address, ident in sorted(live.items(), key=lambda item: item[1]):
            holder = self.read_holder(address, ident, where(address), calls_allowed, shown)
            if holder["kind"] == "new storage" and new_start is not None and address in pointer_types:
                # Numbered as the element it is to become.
                slot, apart = divmod(address - new_start, gdb.lookup_type(pointer_types[address]).sizeof)
                if apart == 0 and 0 <= slot < MAX_ELEMENTS:
                    holder["slot"] = slot
            if address == going:
                holder["going"] = True
            holders.append(holder)
        held = {h["value"] for h in holders if "value" in h}
        value_addresses: Dict[int, int] = {}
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
        for entry in (*stack, *calls):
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
        if calls:
            step["inside"] = calls[0]["function"]
            step["calls"] = calls
        if did is not None:
            # A fine step belongs to the line that was running when it began.
            step["did"] = {k: v for k, v in did.items() if k != "line"}
            step["line"] = did["line"]
            if stack:
                stack[-1]["line"] = did["line"]
        if event:
            step["event"] = event
        self.names = {h["id"]: h["name"] for h in holders}
        unread = [h["name"] for h in holders if "unreadable" in h and calls_allowed]
        if unread:
            step["unsure"] = ("a call of count() or operator-> faulted on " + ", ".join(unread) +
                              ", which was not moved from: what it holds is not known")
        return step

    def add(self, step: Json) -> None:
        """Adds a step unless it shows just what the last one showed."""
        if self.steps and "event" not in step and "did" not in step and \
                {k: v for k, v in self.steps[-1].items() if k not in ("event", "did")} == step:
            return
        self.steps.append(step)

    def driver_line(self) -> Optional[int]:
        frames = self.driver_frames()
        return frames[0].find_sal().line if frames else None

    def at_member_start(self, frame: gdb.Frame) -> None:
        """A constructor, destructor or assignment of a followed class
        begins: what it is about to do is noted, and its end is a fine step.
        A last holder's destructor is a line step of its own before it runs."""
        which = member_of(frame.name() or "")
        if which is None or self.driver_line() is None:
            return
        cls, member = which
        address = this_address(frame)
        args = arguments(frame)
        action: Json = {"class": cls, "line": self.driver_line()}
        source: Optional[gdb.Value] = None
        if args:
            name, first = args[0]
            t = first.type.strip_typedefs()
            target = first.referenced_value() if is_reference(t) else first
            if is_pointer_type(target.type) or class_of(target.type) == cls:
                source = target
        if cls == POINTER_CLASS:
            rvalue = bool(args) and args[0][1].type.strip_typedefs().code == gdb.TYPE_CODE_RVALUE_REF
            if member in ("constructor", "operator="):
                self.moved_from.discard(address)
                if rvalue and source is not None and is_pointer_type(source.type):
                    self.moved_from.add(int(source.address))
            if member == "constructor":
                ident = pointers.constructing(address)
                pointer_types[address] = str(frame.read_var("this").type.target().strip_typedefs().unqualified())
                action["what"] = ("moved" if rvalue else "copied") if source is not None else \
                    "made" if args else "made empty"
            elif member == "destructor":
                ident = pointers.started.get(address, -1)
                self.at_destructor(frame)
                action["what"] = "destroyed"
                action["name"] = self.names.get(ident, "(unseen)")
            elif member == "operator=":
                ident = pointers.started.get(address, -1)
                action["what"] = "assigned"
                action["name"] = self.names.get(ident, "(unseen)")
            else:
                return
            activity.ran = True
            action["holder"] = ident
            if source is not None and is_pointer_type(source.type):
                action["from"] = pointers.started.get(int(source.address))
        else:
            try:
                val = int(frame.read_var("this").dereference()["val"])
            except gdb.error:
                val = None
            if member == "constructor":
                ident = elements.constructing(address)
                action["what"] = "copied" if source is not None else "made" if args else "made empty"
            elif member == "destructor":
                self.at_element_destructor()
                ident = elements.destroying(address) or -1
                action["what"] = "destroyed"
                action["val"] = val
            else:
                return
            action["tracer"] = ident
        MemberEnd(frame, action)

    def at_member_end(self, action: Json) -> None:
        if action["class"] == ELEMENT_CLASS and action["what"] != "destroyed":
            address = next((a for a, i in elements.started.items() if i == action["tracer"]), None)
            if address is not None:
                try:
                    action["val"] = int(gdb.Value(address).cast(gdb.lookup_type(ELEMENT_CLASS).pointer())
                                        .dereference()["val"])
                except gdb.error:
                    pass
        step = self.snapshot(None, did=action)
        if action["class"] == POINTER_CLASS and action["what"] != "destroyed":
            action["name"] = self.names.get(action["holder"], action.get("name", "(unseen)"))
            step["did"]["name"] = action["name"]
        self.add(step)

    def at_element_destructor(self) -> None:
        """A traced element's destruction begins inside a member of the
        pointer that has written since the last step (a release message):
        what it wrote is a step of its own, before the destruction."""
        if not self.steps or self.written(self.output_file) <= self.steps[-1]["output"]:
            return
        member = running().member
        line = self.driver_line()
        if member is None or line is None:
            return
        try:
            who = pointers.started.get(this_address(member), self.last_destroyed)
        except (gdb.error, ValueError):  # a static member of the pointer's, with no `this`
            who = self.last_destroyed
        name = self.names.get(who, "(unseen)") if who is not None else "(unseen)"
        self.add(self.snapshot(None, did={"class": POINTER_CLASS, "what": "wrote", "holder": who, "name": name,
                                          "line": line}))

    def at_destructor(self, frame: gdb.Frame) -> None:
        """A pointer's destructor starts: a step when it is its value's last
        holder (its count is 1), and the pointer is no longer live."""
        address = this_address(frame)
        type_name = pointer_types.get(address)
        if type_name is not None and address in pointers.started:
            try:
                last = address not in self.moved_from and int(self.call(type_name, address, "count")) == 1
            except CallFaulted:
                last = False
            if last:
                self.add(self.snapshot("release", going=address))
        self.last_destroyed = pointers.destroying(address)
        self.moved_from.discard(address)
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
    """Follows every constructor, destructor and assignment of the two
    classes, and stops at every line of the driver; says what it cannot
    follow."""
    unseen = []
    stopping = []
    for location in (f"{POINTER_CLASS}::{POINTER_CLASS}", f"{POINTER_CLASS}::~{POINTER_CLASS}",
                     f"{ELEMENT_CLASS}::{ELEMENT_CLASS}", f"{ELEMENT_CLASS}::~{ELEMENT_CLASS}",
                     f"{POINTER_CLASS}::operator="):
        bp = Stopping(location, internal=True)
        stopping.append(bp)
        if not bp.locations and not location.endswith("operator="):  # type: ignore[attr-defined]  # not in the stubs
            unseen.append(f"{location}: not in the program (inlined or never made), so the lifetimes it marks are "
                          "not seen")
    activity.breakpoints = [MemberStart(f"{POINTER_CLASS}::{member}", internal=True) for member in MEMBERS]
    activity.breakpoints += stopping
    for line in sorted(symtab.linetable().source_lines()):  # type: ignore[attr-defined]  # stubs: "source_lnes"
        Stopping(f"{driver}:{line}", internal=True)
    return unseen


def block_ends(lines: List[str], steps: List[Json]) -> None:
    """A step at a line that closes a block (it starts with `}`) says which
    line opened that block: its locals are destroyed there, last made first."""
    code = [re.sub(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|//.*', "", text) for text in lines]
    opened: Dict[int, int] = {}
    for k, text in enumerate(code):
        if not text.lstrip().startswith("}"):
            continue
        depth = 0
        for j in range(k, -1, -1):
            row = code[j][: code[j].index("}")] if j == k else code[j]
            for c in reversed(row):
                depth += 1 if c == "}" else -1 if c == "{" else 0
                if depth < 0:
                    break
            if depth < 0:
                opened[k + 1] = j + 1
                break
    for step in steps:
        if step.get("line") in opened:
            step["block opened at"] = opened[step["line"]]


def main() -> None:
    json_file = os.environ["STEP_THROUGH_JSON"]
    output_file = os.environ["STEP_THROUGH_OUTPUT"]
    errors_file = os.environ.get("STEP_THROUGH_ERRORS", os.devnull)
    limit = float(os.environ.get("STEP_THROUGH_SECONDS", "60"))
    began = time.monotonic()
    # A call of the recorder's that faults is unwound, and the program goes
    # on as if it had not been made.
    for setting in ("pagination off", "confirm off", "print pretty off", "width 0", "exec-wrapper stdbuf -o0",
                    "disable-randomization on", "unwindonsignal on"):
        gdb.execute(f"set {setting}")
    main_symbol = gdb.lookup_global_symbol("main")
    if main_symbol is None or main_symbol.symtab is None:
        raise SystemExit("recorder: the program has no debugging information for main")
    driver = main_symbol.symtab.fullname()
    recorder = Recorder(driver, output_file, errors_file)
    unseen = set_breakpoints(driver, main_symbol.symtab)
    gdb.events.stop.connect(on_stop)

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
    # gdb runs the program through a shell: the file names are quoted for it.
    gdb.execute(f"run < /dev/null > {shlex.quote(output_file)} 2> {shlex.quote(errors_file)}")
    stops = 0
    while gdb.selected_inferior().pid != 0 and gdb.selected_inferior().threads():
        stops += 1
        if stalled.is_set():
            recorder.steps.append(recorder.snapshot(f"stopped: still running after {limit:g} s"))
            gdb.execute("kill")
            break
        frame = gdb.newest_frame()
        hit = last_stop.breakpoints
        if last_stop.signal is not None and not hit:
            # The program is about to die of it: where it was is a step,
            # without calls into a program in that state.
            recorder.add(recorder.snapshot(f"signal {last_stop.signal}", calls_allowed=False))
        for bp in hit:
            if isinstance(bp, MemberEnd):
                recorder.at_member_end(bp.action)
        if member_of(frame.name() or "") is not None and any(isinstance(bp, Stopping) for bp in hit):
            recorder.at_member_start(frame)
        elif recorder.in_driver(frame) and any(isinstance(bp, Stopping) for bp in hit):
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
    block_ends(lines, recorder.steps)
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
        # Where the recording cannot say what the program did; the page and
        # the exit status say so.
        "unsure": [{"step": k, "what": step["unsure"]} for k, step in enumerate(recorder.steps) if "unsure" in step],
        "seconds": round(time.monotonic() - began, 2),
        "stops": stops,
    }
    with open(json_file, "w", encoding="utf-8") as f:
        json.dump(run, f, ensure_ascii=False, separators=(",", ":"))


main()
