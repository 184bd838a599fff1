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
from .endings import Exited
from .runs import Completed, Runner

# What the kit is built from (it stages the sources that a header's
# programs are compiled from): a change to any of them builds it again.
KIT_INPUTS = ("tools/pointer_check/kit", "src/demo_main.cpp", "src/tracer_element.hpp", "src/counted_pointer.hpp")
# This file and the sandbox's too: a build kept by another version of them
# (its errors as it wrote them, its paths) is not reused.
HEADER_BUILD_INPUTS = ("tools/pointer_check/building.py", "tools/pointer_check/sandbox.py")
ERROR_LINES = 12
ERROR_LINE_CHARACTERS = 300  # a longer line of the compiler's is cut short in a verdict
COMPILE_SECONDS = 60  # the wall time of one compile or link: a few times its CPU limit
STANDARDS = (17, 20, 23)  # the C++ standards a header may be compiled as

PROGRAMS = {"demo": "header_demo", "driver": "header_driver"}  # a header's programs, by the kit's targets
SOURCES = {"demo": "demo_main.cpp", "driver": "driver.cpp"}
PCH = "cmake_pch.hxx"  # in a program's folder of precompiled standard headers: what its compile command includes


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


LOGGED = 64 * 1024  # characters of each stream of a run that the log keeps


def kept(text: str) -> str:
    """A stream's text as the log keeps it: cut short past LOGGED."""
    if len(text) <= LOGGED:
        return text
    return text[:LOGGED] + f"\n... ({len(text)} characters in all; the rest is not kept)\n"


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
                 f"({completed.ended}, {completed.seconds:.2f} s)\n--- stdout\n{kept(completed.text('out'))}"
                 f"--- stderr\n{kept(completed.text('err'))}")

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
        `program` (a key of PROGRAMS), and the folder it ran in."""
        recorded = json.loads((Path(self["commands"]) / f"{PROGRAMS[program]}.{step}.json").read_text())
        return list(recorded["arguments"]), Path(recorded["directory"])

    def inside(self, path: str, layout: "Layout") -> str:
        """A path of the kit's own build as a header's build sees it; the
        compiler, the system's headers and libraries as they are. A path
        into the kit or the project that a header's sandbox does not have is
        the check's own fault."""
        for host, there in ((self["stage"], layout.src), (self["slot"], layout.include),
                            (self["objects"], layout.lib), (self["entry"], layout.entry),
                            (self["std_demo"], layout.std_demo), (self["std_driver"], layout.std_driver)):
            if path == host or path.startswith(host + "/"):
                return there + path[len(host):]
        if path.startswith(str(self.folder) + "/") or path.startswith(str(self.root) + "/"):
            raise ValueError(f"the kit's command names {path}, which a header's sandbox does not have")
        return path

    def compile_command(self, program: str, layout: "Layout", standard: int = 17) -> List[str]:
        """The kit's compile command for `program`, as run in the header's
        compile sandbox: its object in the build folder, no dependency file,
        the standard asked for; the kit's precompiled standard headers only
        for the standard they were made for (for another, the source's own
        includes of the same headers, which come first, are what it has)."""
        argv, folder = self.command(program, "compile")
        precompiled = f"-std=c++{standard}" in argv
        out: List[str] = []
        skip = 0
        for i, a in enumerate(argv):
            if skip:
                skip -= 1
            elif a in ("-MD", "-MMD") or (a == "-Winvalid-pch" and not precompiled):
                pass
            elif a == "-include" and not precompiled and argv[i + 1:i + 2] == [f"{self[f'std_{program}']}/{PCH}"]:
                skip = 1
            elif a in ("-MT", "-MF", "-MQ"):
                skip = 1
            elif a == "-o":
                out += ["-o", f"{layout.build}/{program}.o"]
                skip = 1
            elif a.startswith("-std="):
                out.append(f"-std=c++{standard}")
            elif a.startswith("-I"):
                out.append("-I" + self.inside(_absolute(a[2:], folder), layout))
            else:
                out.append(self.inside(_absolute(a, folder), layout) if i else a)
        return out

    def link_command(self, program: str, layout: "Layout") -> List[str]:
        """The kit's link command for `program`, as run in the header's
        compile sandbox: its own object from the build folder first (its
        static initializers then run before the fault injection's, as in
        the kit's own build), the program into the build folder."""
        argv, folder = self.command(program, "link")
        own = f"CMakeFiles/{PROGRAMS[program]}.dir/"
        out: List[str] = [argv[0]]
        skip = False
        for a in argv[1:]:
            if skip:
                skip = False
            elif a == "-o":
                skip = True
            elif own not in a:
                out.append(self.inside(_absolute(a, folder), layout))
        first = next((i for i, a in enumerate(out) if i and not a.startswith("-")), len(out))
        return out[:first] + [f"{layout.build}/{program}.o"] + out[first:] + ["-o", f"{layout.build}/{program}"]


@dataclass(frozen=True)
class Layout:
    """Where a header's build and runs find things: inside a sandbox, at
    neutral paths, an ordinary user's home with nothing that names the
    check; run without one, where they are."""
    src: str  # the staged sources
    include: str  # the header's copy, alone
    lib: str  # the fault injection's object
    entry: str  # the demonstration's entry's object
    std_demo: str  # the standard headers precompiled for the demonstration
    std_driver: str  # and for the driver
    build: str  # the header's programs
    home: Optional[str]  # a run's own folder; None: wherever the box puts it


NEUTRAL = Layout("/home/user/src", "/home/user/include", "/home/user/lib", "/home/user/entry", "/home/user/std/demo",
                 "/home/user/std/driver", "/home/user/build", "/home/user")


def layout_for(kit: Kit, work: Path, contained: bool) -> Layout:
    if contained:
        return NEUTRAL
    return Layout(kit["stage"], str(work / "include"), kit["objects"], kit["entry"], kit["std_demo"],
                  kit["std_driver"], str(work / "build"), None)


def _absolute(arg: str, folder: Path) -> str:
    """A relative path of a command run in `folder`, as an absolute one;
    options and absolute paths as they are."""
    if arg.startswith("-") or os.path.isabs(arg) or not (folder / arg).exists():
        return arg
    return str(folder / arg)


@dataclass
class Built:
    ok: bool  # the demonstration built: the header can be judged
    errors: str = ""  # the compiler's first lines, when it did not
    programs: Dict[str, str] = field(default_factory=dict)  # name -> its path inside the sandbox
    # The programs beside the demonstration that did not build with this
    # header (the driver, say), each with the compiler's first lines: what
    # only they show is not judged.
    missing: Dict[str, str] = field(default_factory=dict)


def staged_origins(kit: Kit) -> Dict[str, Path]:
    """Each staged source's name and the project's file it is a copy of."""
    found = {}
    for staged in sorted(Path(kit["stage"]).iterdir()):
        program = kit.root / "src" / staged.name
        found[staged.name] = program if program.exists() else kit.root / "tools/pointer_check/kit" / staged.name
    return found


def compiles_at_once() -> int:
    """How many compiles may run at once, of every header together: as
    many as the machine's memory holds at the compile box's memory limit
    each (at least one), whatever -j says."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    return max(1, memory // sandbox.COMPILE_LIMITS.memory_bytes)


_compiling = threading.BoundedSemaphore(compiles_at_once())


def compile_box(kit: Kit, work: Path) -> sandbox.Box:
    """Where a header's programs are compiled: only `work`/build writable
    (at the layout's build folder); the staged sources, the header's copy,
    the fault injection's object and the precompiled standard headers
    read-only; nothing else of the project or the kit."""
    return sandbox.Box(writable=sandbox.writable_folder(work / "build"), writable_at=NEUTRAL.build,
                       mounts=[sandbox.Mount(Path(kit["stage"]), NEUTRAL.src),
                               sandbox.Mount(work / "include", NEUTRAL.include),
                               sandbox.Mount(Path(kit["objects"]), NEUTRAL.lib),
                               sandbox.Mount(Path(kit["entry"]), NEUTRAL.entry),
                               sandbox.Mount(Path(kit["std_demo"]), NEUTRAL.std_demo),
                               sandbox.Mount(Path(kit["std_driver"]), NEUTRAL.std_driver)],
                       limits=sandbox.COMPILE_LIMITS, cwd=Path(NEUTRAL.build))


def run_box(work: Path, folder: Optional[Path] = None, env: Optional[Dict[str, str]] = None) -> sandbox.Box:
    """Where a header's program runs: a folder of its own, fresh, writable
    as the user's home (a new one inside `work`/runs for each run, which
    the runner makes and removes; or `folder`, made by the caller); the
    programs read-only beside it; nothing else."""
    if folder is None:
        base = work / "runs"
        base.mkdir(exist_ok=True)
        return sandbox.Box(writable=base, writable_at=NEUTRAL.home, fresh=True,
                           mounts=[sandbox.Mount(work / "build", NEUTRAL.build)], env=env or {})
    return sandbox.Box(writable=sandbox.writable_folder(folder), writable_at=NEUTRAL.home,
                       mounts=[sandbox.Mount(work / "build", NEUTRAL.build)], env=env or {})


def build_header(kit: Kit, work: Path, header: Path, runner: Runner, log: Log, standard: int = 17) -> Built:
    """Compiles the demonstration and the driver against `header` alone, in
    `work`/build, in a sandbox, as C++`standard`; what this check keeps of
    it (stamps, errors) stays in `work`, out of the sandbox's reach."""
    include = work / "include"
    include.mkdir(parents=True, exist_ok=True)
    layout = layout_for(kit, work, runner.sandboxed)
    content = header.read_bytes()
    copy = include / "counted_pointer.hpp"
    if not copy.exists() or copy.read_bytes() != content:
        copy.write_bytes(content)
    stamp_file = work / "build.stamp"
    stamp = hashlib.sha256(content + kit.header_build_stamp().encode() + f"{standard} {layout}".encode()).hexdigest()
    kept_file = work / "build.json"
    if stamp_file.exists() and stamp_file.read_text() == stamp and kept_file.exists():
        kept = json.loads(kept_file.read_text(encoding="utf-8"))
        built = Built(kept["ok"], kept["errors"], kept["programs"], kept["missing"])
        if all((work / "build" / name).exists() for name in built.programs):
            log.add("build", "reused: the header and the kit are as they were for the last build here")
            return built
    for made in (stamp_file, kept_file):
        if made.exists():
            made.unlink()
    # Nothing of an earlier build is used, and what a run of another user
    # left there (a check of another time, with or without the sandbox)
    # could not be written over.
    sandbox.remove_tree(work / "build")
    box = compile_box(kit, work)

    def errors_of(done: Completed) -> str:
        text = done.text("err").replace(f"{layout.include}/counted_pointer.hpp", str(header))
        for name, origin in staged_origins(kit).items():  # the sources by the project's own paths
            text = text.replace(f"{layout.src}/{name}", str(origin))
        lines = text.splitlines()
        shown = "\n".join(line if len(line) <= ERROR_LINE_CHARACTERS else
                          line[:ERROR_LINE_CHARACTERS] + f"... ({len(line)} characters in all, in the log)"
                          for line in lines[:ERROR_LINES])
        if len(lines) > ERROR_LINES:
            shown += f"\n... ({len(lines) - ERROR_LINES} more lines in the log)"
        if not isinstance(done.ending, Exited):
            shown = f"the compiler {done.ended}" + ("\n" + shown if shown else "")
        elif done.memory_hint():  # the compiler's driver reports what the compiler proper met
            shown = f"the compiler ran out of memory{done.memory_hint()}" + ("\n" + shown if shown else "")
        return shown or done.ended

    results: Dict[str, Completed] = {}

    def compile_and_link(name: str) -> None:
        with _compiling:
            done = runner.run(kit.compile_command(name, layout, standard), time_limit=COMPILE_SECONDS, box=box)
        log.command(done, f"compile {SOURCES[name]}")
        if done.status == 0:
            with _compiling:
                done = runner.run(kit.link_command(name, layout), time_limit=COMPILE_SECONDS, box=box)
            log.command(done, f"link {name}")
        results[name] = done

    threads = [threading.Thread(target=compile_and_link, args=(n,)) for n in PROGRAMS]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    built = Built(results["demo"].status == 0)
    if not built.ok:
        built.errors = errors_of(results["demo"])
    else:
        for name, done in results.items():
            if done.status == 0:
                built.programs[name] = f"{layout.build}/{name}"
            else:
                built.missing[name] = errors_of(done)
    # A compiler stopped or killed may build next time: nothing is kept.
    if all(isinstance(done.ending, Exited) for done in results.values()):
        kept_file.write_text(json.dumps({"ok": built.ok, "errors": built.errors, "programs": built.programs,
                                         "missing": built.missing}), encoding="utf-8")
        stamp_file.write_text(stamp)
    return built
