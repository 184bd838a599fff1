"""Building: the kit once (everything that does not depend on the header
under check), then, for each header, only what includes it."""
import fcntl
import json
import hashlib
import os
import shlex
import shutil
import sys
import threading
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, Iterable, Iterator, List, Optional, Tuple

from . import sandbox
from .runs import Completed, Runner

# What the kit is built from, and what each header's programs are built from
# besides the header: a change to any of them builds again.
KIT_INPUTS = ("tests/support", "tests/console_test.cpp", "tests/standard_streams_test.cpp",
              "tests/reference_run.txt", "tools/pointer_check/kit")
# This file too: a build kept by another version of it (its errors as it
# wrote them) is not reused.
HEADER_BUILD_INPUTS = ("src/demo_main.cpp", "src/tracer_element.hpp", "tests/counted_ptr_behaviour_test.cpp",
                       "tools/pointer_check/kit/interface_probe.cpp", "tests/support",
                       "tools/pointer_check/building.py")
ERROR_LINES = 12
ERROR_LINE_CHARACTERS = 300  # a longer line of the compiler's is cut short in a verdict
COMPILE_SECONDS = 300
# What a header's compile and its programs may read beside the system: the
# project's sources and test helpers and the kit's sources.
PROJECT_INPUTS = ("src", "tests", "tools/pointer_check/kit")


def digest(root: Path, inputs: Iterable[str], extra: bytes = b"") -> str:
    h = hashlib.sha256(extra)
    for name in inputs:
        path = root / name
        files = sorted(p for p in path.rglob("*") if p.is_file()) if path.is_dir() else [path]
        for f in files:
            h.update(str(f.relative_to(root)).encode() + b"\0")
            h.update(f.read_bytes() if f.exists() else b"(missing)")
    return h.hexdigest()


@contextmanager
def locked(path: Path) -> Iterator[None]:
    """Holds an exclusive lock on `path` (made if missing): two checks that
    share a build folder take turns at what they share."""
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


class Log:
    """Everything one check did and saw, kept for the file the verdict names."""

    def __init__(self) -> None:
        self._parts: List[str] = []
        self._lock = threading.Lock()

    def add(self, title: str, text: str = "") -> None:
        with self._lock:
            self._parts.append(f"=== {title}\n{text}" + ("" if text.endswith("\n") or not text else "\n"))

    def command(self, completed: Completed, title: Optional[str] = None) -> None:
        self.add(title or " ".join(shlex.quote(a) for a in completed.argv),
                 f"({completed.ended}, {completed.seconds:.2f} s)\n--- stdout\n{completed.text('out')}"
                 f"--- stderr\n{completed.text('err')}")

    def write(self, path: Path) -> None:
        path.write_text("".join(self._parts), encoding="utf-8", errors="backslashreplace")


class Kit:
    def __init__(self, root: Path, folder: Path) -> None:
        self.root = root
        self.folder = folder
        self.values: Dict[str, str] = {}

    def ensure(self, runner: Runner, log: Log, jobs: int, progress: Callable[[str], None] = lambda _: None
               ) -> Optional[str]:
        """Builds the kit unless it is up to date, saying so through
        `progress`. Returns what went wrong, or None."""
        self.folder.mkdir(parents=True, exist_ok=True)
        stamp_file = self.folder / "kit.stamp"
        with locked(self.folder / "kit.lock"):
            stamp = digest(self.root, KIT_INPUTS)
            if not (stamp_file.exists() and stamp_file.read_text() == stamp and (self.folder / "kit.txt").exists()):
                configure = ["cmake", "-S", str(self.root / "tools/pointer_check/kit"), "-B", str(self.folder),
                             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DPython3_EXECUTABLE={sys.executable}"]
                # CMake takes CMAKE_GENERATOR from the environment by itself.
                if not (self.folder / "CMakeCache.txt").exists() and not os.environ.get("CMAKE_GENERATOR") \
                        and shutil.which("ninja"):
                    configure += ["-G", "Ninja"]
                progress(f"building the check's kit in {self.folder} (kept until its sources change)")
                build = ["cmake", "--build", str(self.folder), "--parallel", str(jobs)]
                steps = (("configuring", configure), (f"compiling, {jobs} at once", build))
                for what, argv in steps:
                    progress(f"kit: {what}")
                    done = runner.run(argv, time_limit=900)
                    log.command(done)
                    if done.status != 0:
                        return f"building the check's kit failed ({done.ended}); see the log"
                stamp_file.write_text(stamp)
                progress("kit: built")
        for line in (self.folder / "kit.txt").read_text().splitlines():
            name, _, value = line.partition("=")
            self.values[name] = value
        return None

    def __getitem__(self, name: str) -> str:
        return self.values[name]

    def header_build_stamp(self) -> str:
        commands = sorted(Path(self["commands"]).glob("*.json")) if "commands" in self.values else []
        return digest(self.root, HEADER_BUILD_INPUTS, (self.folder / "kit.stamp").read_bytes() +
                      b"".join(c.read_bytes() for c in commands))

    def command(self, program: str, step: str) -> Tuple[List[str], Path]:
        """The command that the kit's CMake build ran to compile or link
        `program` (the kit's header_PROGRAM), and the folder it ran in."""
        recorded = json.loads((Path(self["commands"]) / f"header_{program}.{step}.json").read_text())
        return list(recorded["arguments"]), Path(recorded["directory"])

    def compile_command(self, program: str, include: Path, obj: Path) -> List[str]:
        """The kit's compile command for `program`, with `include` where the
        kit has its copy of this project's header and `obj` for its object:
        no dependency file, every path absolute."""
        argv, folder = self.command(program, "compile")
        slot = "-I" + str(self.folder / "slot")
        out: List[str] = []
        skip = 0
        for i, a in enumerate(argv):
            if skip:
                skip -= 1
            elif a in ("-MD", "-MMD"):
                pass
            elif a in ("-MT", "-MF", "-MQ"):
                skip = 1
            elif a == "-o":
                out += ["-o", str(obj)]
                skip = 1
            elif a == slot:
                out.append("-I" + str(include))
            else:
                out.append(_absolute(a, folder) if i else a)
        return out

    def link_command(self, program: str, objects: List[Path], executable: Path) -> List[str]:
        """The kit's link command for `program`, with `objects` for its own
        object files and `executable` for what it makes; every path absolute."""
        argv, folder = self.command(program, "link")
        own = f"CMakeFiles/header_{program}.dir/"
        out: List[str] = [argv[0]]
        skip = False
        for a in argv[1:]:
            if skip:
                skip = False
            elif a == "-o":
                skip = True
            elif own not in a:
                out.append(_absolute(a, folder))
        # Its own objects before every other object and library: their
        # static initializers run first, before the fault injector is armed
        # from the environment, as in the project's own build.
        first = next((i for i, a in enumerate(out) if i and not a.startswith("-")), len(out))
        return out[:first] + [str(o) for o in objects] + out[first:] + ["-o", str(executable)]


def _absolute(arg: str, folder: Path) -> str:
    """A relative path of a command run in `folder`, as an absolute one;
    options and absolute paths as they are."""
    if arg.startswith("-") or os.path.isabs(arg) or not (folder / arg).exists():
        return arg
    return str(folder / arg)


@dataclass
class Built:
    ok: bool
    errors: str = ""  # the compiler's first lines, when it did not build
    programs: Dict[str, Path] = field(default_factory=dict)
    probe_ok: bool = True
    # The compiler's first lines when the demonstration built but the
    # pointer's tests did not: only what the demonstration shows is judged.
    tests_errors: str = ""


def _read_only(kit: Kit) -> List[Path]:
    extra = [Path(d) for d in kit["gtest_include"].split(";") if d and not d.startswith("/usr/")]
    return [kit.root / name for name in PROJECT_INPUTS] + [kit.folder] + extra


def compile_box(kit: Kit, work: Path) -> sandbox.Box:
    """Where a header's programs are compiled: only `work`/build writable;
    the header's copy, the project's inputs and the kit read-only."""
    return sandbox.Box(writable=sandbox.writable_folder(work / "build"),
                       read_only=[work / "include", *_read_only(kit)], limits=sandbox.COMPILE_LIMITS)


def run_box(kit: Kit, work: Path) -> sandbox.Box:
    """Where a header's programs run: only `work`/run writable; the programs
    themselves, the project's inputs and the kit read-only."""
    return sandbox.Box(writable=sandbox.writable_folder(work / "run"), read_only=[work / "build", *_read_only(kit)])


def build_header(kit: Kit, work: Path, header: Path, runner: Runner, log: Log) -> Built:
    """Compiles the demonstration, its fault-injecting twin, the pointer's
    tests and the interface probe against `header` alone, in `work`/build,
    in a sandbox; what this check keeps of it (stamps, errors) stays in
    `work`, out of the sandbox's reach."""
    include = work / "include"
    include.mkdir(parents=True, exist_ok=True)
    box = compile_box(kit, work)
    out = box.writable
    content = header.read_bytes()
    copy = include / "counted_pointer.hpp"
    if not copy.exists() or copy.read_bytes() != content:
        copy.write_bytes(content)
    root = kit.root
    programs = {name: out / name for name in ("demo", "demo_faulty", "behaviour_tests", "interface_probe")}
    stamp_file = work / "build.stamp"
    stamp = hashlib.sha256(content + kit.header_build_stamp().encode()).hexdigest()
    errors_file = work / "build.errors"
    tests_errors_file = work / "tests.errors"
    if stamp_file.exists() and stamp_file.read_text() == stamp:
        if errors_file.exists():
            log.add("build", "reused: the header and the kit are as they were when it last failed to build here")
            return Built(False, errors=errors_file.read_text(encoding="utf-8"))
        if tests_errors_file.exists():
            needed = [programs[n] for n in ("demo", "demo_faulty", "interface_probe")]
            if all(p.exists() for p in needed):
                log.add("build", "reused: the header and the kit are as they were for the last build here, "
                                 "in which the pointer's tests did not compile")
                return Built(True, programs={n: programs[n] for n in programs if n != "behaviour_tests"},
                             tests_errors=tests_errors_file.read_text(encoding="utf-8"))
        elif all(p.exists() for p in programs.values()):
            log.add("build", "reused: the header and the kit are as they were for the last build here")
            return Built(True, programs=programs)
    for made in (stamp_file, errors_file, tests_errors_file):
        if made.exists():
            made.unlink()

    def failed(done: Completed) -> Built:
        errors = errors_of(done)
        if done.stopped is None and done.signal is None:  # a compiler stopped or killed may build next time
            errors_file.write_text(errors, encoding="utf-8")
            stamp_file.write_text(stamp)
        return Built(False, errors=errors)

    objects = {
        "demo": (root / "src/demo_main.cpp", out / "demo_main.o"),
        "behaviour_tests": (root / "tests/counted_ptr_behaviour_test.cpp", out / "behaviour_test.o"),
        "interface_probe": (root / "tools/pointer_check/kit/interface_probe.cpp", out / "interface_probe.o"),
    }
    results: Dict[str, Completed] = {}

    def compile_one(name: str) -> None:
        # The kit's own commands for these programs, made by its CMake build.
        results[name] = runner.run(kit.compile_command(name, include, objects[name][1]),
                                   time_limit=COMPILE_SECONDS, box=box)

    threads = [threading.Thread(target=compile_one, args=(n,)) for n in objects]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name in objects:
        log.command(results[name], f"compile {objects[name][0].name}")

    def errors_of(done: Completed) -> str:
        lines = done.text("err").replace(str(copy), str(header)).splitlines()
        shown = "\n".join(line if len(line) <= ERROR_LINE_CHARACTERS else
                          line[:ERROR_LINE_CHARACTERS] + f"... ({len(line)} characters in all, in the log)"
                          for line in lines[:ERROR_LINES])
        if len(lines) > ERROR_LINES:
            shown += f"\n... ({len(lines) - ERROR_LINES} more lines in the log)"
        if done.stopped or done.signal is not None or "memory limit" in done.ended:
            shown = f"the compiler {done.ended}" + ("\n" + shown if shown else "")
        return shown or done.ended

    if results["demo"].status != 0:
        return failed(results["demo"])
    tests_errors = ""
    if results["behaviour_tests"].status != 0:
        source = objects["behaviour_tests"][0].relative_to(root)
        tests_errors = f"{source} does not compile with this header:\n" + errors_of(results["behaviour_tests"])
        del programs["behaviour_tests"]
    links = {"demo": [objects["demo"][1]], "demo_faulty": [objects["demo"][1]],
             "behaviour_tests": [objects["behaviour_tests"][1]]}
    if tests_errors:
        del links["behaviour_tests"]
    probe_ok = results["interface_probe"].status == 0
    if probe_ok:
        links["interface_probe"] = [objects["interface_probe"][1]]
    for name, inputs in links.items():
        done = runner.run(kit.link_command(name, inputs, programs[name]), time_limit=COMPILE_SECONDS, box=box)
        log.command(done, f"link {name}")
        if done.status != 0:
            return failed(done)
    if probe_ok:
        if tests_errors:
            tests_errors_file.write_text(tests_errors, encoding="utf-8")
        stamp_file.write_text(stamp)
    return Built(True, programs=programs, probe_ok=probe_ok, tests_errors=tests_errors)
