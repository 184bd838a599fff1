#!/usr/bin/env python3
"""Records a run of the demonstration under gdb and writes it as a page to
step through in a browser: tools/step_through.sh --help tells how.

Without a header it records this project's own counted_pointer.hpp. With
one (a student's), only that header is used; the demonstration is built
with it for debugging, and the run is recorded inside the pointer check's
sandbox, like every run of a student's code. The page then marks the first
step at which the run leaves this project's own (or the run named by
--compare)."""
import argparse
import contextlib
import dataclasses
import fcntl
import hashlib
import html
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Sequence

import recorded

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tools"))
from pointer_check import sandbox  # noqa: E402  (the check's package, beside this tool)
from pointer_check.building import digest  # noqa: E402

MARKER = ".step-through"
BUILD_SECONDS = 300
# gdb with its Python and the program's debugging information needs more
# room than the check's debugger limits give: it ran out of memory at 1 GiB
# of address space recording the whole run, and records it in 2 GiB. The CPU
# time follows the recording's time limit.
RECORDER_LIMITS = sandbox.Limits(memory_bytes=2048 * sandbox.MIB)
# What the recording of this project's own header is made from: a change to
# any of them records it again.
OWN_INPUTS = ("src", "tools/step_through/demo", "tools/step_through/recorder.py")
USAGE = ("tools/step_through.sh [HEADER_OR_FOLDER] [-o OUT.html] [--json FILE] [--compare OTHER.json] "
         "[--stdlib libstdc++|libc++] [--std 17|20|23]")
# The exit status of a page written from a recording that is unsure at some
# step (a call into the program faulted on a holder not moved from).
UNSURE = 3
STANDARDS = ("17", "20", "23")
# The standard libraries it records with: what configures the build for each.
# libc++ comes with clang++ (Debian: clang libc++-dev libc++abi-dev).
LIBRARIES: Dict[str, List[str]] = {
    "libstdc++": [],
    "libc++": ["-DCMAKE_CXX_COMPILER=clang++", "-DCMAKE_CXX_FLAGS=-stdlib=libc++",
               "-DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++"],
}


class Failure(Exception):
    """The recording could not be made; the message says why."""


class Usage(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        raise Usage(message)


def parse(argv: Sequence[str]) -> argparse.Namespace:
    p = Parser(prog="tools/step_through.sh", usage=USAGE, description=__doc__,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("header", nargs="?", help="a counted_pointer.hpp, or a folder holding one (default: this "
                                             "project's own)")
    p.add_argument("-o", "--output", metavar="OUT.html", help="the page (default: build/step-through/NAME.html)")
    p.add_argument("--json", metavar="FILE", help="also write the recorded run alone, as JSON")
    p.add_argument("--compare", metavar="OTHER.json",
                   help="mark the first step that differs from this recorded run (default for a header: this "
                        "project's own run)")
    p.add_argument("--build-dir", metavar="DIR", help="where it builds and records (default: build/step-through)")
    p.add_argument("--time-limit", type=float, default=60.0, metavar="SECONDS",
                   help="the recording stops the program after this long (default: 60)")
    p.add_argument("--stdlib", choices=sorted(LIBRARIES), default="libstdc++",
                   help="the standard library to build with (default: libstdc++; libc++ needs clang++)")
    p.add_argument("--std", choices=STANDARDS, default="17",
                   help="the C++ standard to build the demonstration as (default: 17)")
    p.add_argument("--no-sandbox", action="store_true",
                   help="record a header's run without the sandbox, where none can be made: only for code you trust")
    args = p.parse_args(argv)
    if args.time_limit <= 0:
        raise Usage("--time-limit needs a positive number of seconds")
    return args


# --- files it may write -------------------------------------------------------


def refuse_foreign(path: Path, kind: str) -> None:
    """A file is written only where nothing is, or over one that this tool
    wrote: never over someone else's."""
    if path.is_dir():
        raise Usage(f"{path} is a folder")
    if not path.parent.is_dir():
        raise Usage(f"there is no folder {path.parent} for {path}")
    if path.exists():
        head = path.read_bytes()[:4096].decode("utf-8", "replace")
        if recorded.MADE_BY not in head:
            raise Usage(f"{path} exists and was not written by this tool ({kind}): name another file")


def own_folder(path: Path) -> Path:
    """A folder of this tool's own: made here, or marked as made here."""
    if path.exists() and not (path / MARKER).is_file() and any(path.iterdir()):
        raise Usage(f"{path} is not empty and was not made by this tool (it has no {MARKER}): name another")
    path.mkdir(parents=True, exist_ok=True)
    (path / MARKER).write_text("made by tools/step_through.sh: it builds and records here\n", encoding="utf-8")
    return path


# --- running ----------------------------------------------------------------------


def run_limited(argv: List[str], seconds: float, what: str, **options: Any) -> "subprocess.CompletedProcess[bytes]":
    """Runs argv, stopping it and everything it started after `seconds`."""
    started = time.monotonic()
    options.setdefault("start_new_session", True)
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                **options)
    except OSError as e:
        raise Failure(f"{what}: could not start {argv[0]}: {e}") from e
    try:
        out, _ = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise Failure(f"{what} stalled: stopped after {time.monotonic() - started:.0f} s ({argv[0]})") from None
    return subprocess.CompletedProcess(argv, proc.returncode, out, None)


# What a build of the demonstration reads besides the header: the project's
# top CMakeLists.txt (for the header targets), its cmake/ folder, src/ and
# this tool's demo/. A student's build sees only these, read-only.
BUILD_INPUTS = (ROOT / "CMakeLists.txt", ROOT / "cmake", ROOT / "src", HERE / "demo")


def build(folder: Path, header: Optional[Path], contained: bool, library: str = "libstdc++",
          standard: str = "17") -> Path:
    """Builds the demonstration for debugging in `folder`, with `header`
    (copied alone into folder/include) or this project's own; its path.
    When `contained`, CMake and the compiler run inside the sandbox, which
    can write only the build folder."""
    options = [*LIBRARIES[library], f"-DCMAKE_CXX_STANDARD={standard}"]
    read_only = list(BUILD_INPUTS)
    if header is not None:
        include = folder / "include"
        include.mkdir(parents=True, exist_ok=True)
        copy = include / "counted_pointer.hpp"
        content = header.read_bytes()
        if not copy.exists() or copy.read_bytes() != content:
            copy.write_bytes(content)
        options.append(f"-DCOUNTED_PTR_HEADER_DIR={include}")
        read_only.append(include)
    # A folder of its own for a contained build: its files belong to the
    # sandbox's user.
    tree = sandbox.writable_folder(folder / "sandboxed-build") if contained else folder / "build"
    configure = ["cmake", "-S", str(HERE / "demo"), "-B", str(tree), *options]
    if not (tree / "CMakeCache.txt").exists() and shutil.which("ninja") and not os.environ.get("CMAKE_GENERATOR"):
        configure += ["-G", "Ninja"]
    box = sandbox.Box(writable=tree, read_only=read_only, limits=sandbox.BUILD_LIMITS,
                      env={k: v for k, v in os.environ.items() if k in ("CMAKE_GENERATOR", "CXX")})
    for argv, what in ((configure, "configuring the demonstration"),
                       (["cmake", "--build", str(tree), "--target", "recorded_demo"], "building the demonstration")):
        if contained:
            done = run_limited(sandbox.wrap(argv, box), BUILD_SECONDS, what + " (in the sandbox)",
                               **sandbox.popen_options())
        else:
            done = run_limited(argv, BUILD_SECONDS, what)
        if done.returncode != 0:
            text = done.stdout.decode("utf-8", "replace")
            if header is not None:
                text = text.replace(str(folder / "include" / "counted_pointer.hpp"), str(header))
            # Each error once, though both sources include the header.
            lines = list(dict.fromkeys(ln for ln in text.splitlines() if "error" in ln)) or text.splitlines()[-12:]
            raise Failure(f"{what} failed (as C++{standard}; --std chooses another):\n" + "\n".join(lines[:12]))
    return tree / "recorded_demo"


def record(program: Path, scratch: Path, contained: bool, seconds: float) -> recorded.Run:
    """Runs the recorder on `program` (inside the sandbox when `contained`)
    and returns the run it wrote."""
    if contained:
        scratch = sandbox.writable_folder(scratch)
    else:
        scratch.mkdir(parents=True, exist_ok=True)
    files = {name: scratch / name for name in ("run.json", "output.txt", "errors.txt")}
    for f in files.values():
        if f.exists():
            f.unlink()
    env = {"STEP_THROUGH_JSON": str(files["run.json"]), "STEP_THROUGH_OUTPUT": str(files["output.txt"]),
           "STEP_THROUGH_ERRORS": str(files["errors.txt"]), "STEP_THROUGH_SECONDS": f"{seconds:g}"}
    argv = ["gdb", "-nx", "-q", "-batch", "-x", str(HERE / "recorder.py"), str(program)]
    # gdb itself gets a little longer than the program: the recorder stops
    # the program at the limit and still writes down where it was.
    limit = seconds + 30
    if contained:
        box = sandbox.Box(writable=scratch, read_only=(program.parent, ROOT / "src", HERE), env=env,
                          limits=dataclasses.replace(RECORDER_LIMITS, cpu_seconds=int(limit)))
        done = run_limited(sandbox.wrap(argv, box), limit, "recording the run (gdb, in the sandbox)",
                           **sandbox.popen_options())
    else:
        done = run_limited(argv, limit, "recording the run (gdb)", env={**os.environ, **env})
    said = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0 or not files["run.json"].is_file():
        tail = "\n".join(said.strip().splitlines()[-12:])
        raise Failure(f"the recorder failed (gdb exited with status {done.returncode}):\n{tail}")
    return recorded.load(files["run.json"])


@contextlib.contextmanager
def taking_turns(folder: Path) -> Iterator[None]:
    """Holds the folder's lock: one recording at a time builds and records
    in it."""
    with open(folder / "run.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def own_run(build_dir: Path, seconds: float, library: str = "libstdc++") -> recorded.Run:
    """This project's own run, recorded again only when its inputs changed.
    Two recordings that share a build folder take turns."""
    folder = own_folder(own_folder(build_dir) / ("own" if library == "libstdc++" else f"own-{library}"))
    with taking_turns(folder):
        return _own_run(folder, seconds, library)


def _own_run(folder: Path, seconds: float, library: str) -> recorded.Run:
    stamp = digest(ROOT, OWN_INPUTS)
    kept = folder / "run.json"
    if (folder / "run.stamp").is_file() and (folder / "run.stamp").read_text() == stamp and kept.is_file():
        try:
            return recorded.load(kept)
        except ValueError:
            pass
    run = record(build(folder, None, False, library), folder / "record", False, seconds)
    if run["exit status"] != 0:
        # Kept, it would be every later comparison's other run.
        raise Failure(f"this project's own run did not end well ({run['steps'][-1].get('event', 'end')}, exit status "
                      f"{run['exit status']}): record it again, with a longer --time-limit if it was stopped")
    run["header"] = "this project's counted_pointer.hpp" + ("" if library == "libstdc++" else f" with {library}")
    run["library"] = library
    kept.write_text(json.dumps(run, separators=(",", ":")), encoding="utf-8")
    (folder / "run.stamp").write_text(stamp)
    return run


def shown_path(path: Path) -> str:
    """A path as the user would write it: relative to the working folder
    when it lies within it."""
    try:
        return str(path.relative_to(Path.cwd().resolve()))
    except ValueError:
        return str(path)


def header_of(argument: str) -> Path:
    path = Path(argument)
    if path.is_dir():
        path = path / "counted_pointer.hpp"
    if not path.is_file():
        raise Usage(f"{argument}: no such header, nor a folder holding counted_pointer.hpp")
    return path.resolve()


# --- the page ---------------------------------------------------------------------


def embedded(data: object) -> str:
    """JSON that can stand inside a <script> element."""
    text = json.dumps(data, ensure_ascii=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def page(run: recorded.Run, comparison: Optional[Dict[str, object]]) -> str:
    template = (HERE / "page.html").read_text(encoding="utf-8")
    title = f"Step through the demonstration: {run.get('header', 'counted_pointer.hpp')}"
    # The heading may break after each / of a long path, never inside a name.
    heading = html.escape(title).replace("/", "/<wbr>")
    return (template.replace("@TITLE@", html.escape(title)).replace("@HEADING@", heading)
            .replace("@RUN@", embedded(run))
            .replace("@COMPARISON@", embedded(comparison)))


def main(argv: Sequence[str]) -> int:
    try:
        args = parse(argv)
        build_dir = Path(args.build_dir).resolve() if args.build_dir else ROOT / "build" / "step-through"
        header = header_of(args.header) if args.header is not None else None
        name = header.parent.name if header is not None else "run"
        own_folder(build_dir)
        out = Path(args.output) if args.output else build_dir / f"{name}.html"
        refuse_foreign(out, "a page")
        if args.json:
            refuse_foreign(Path(args.json), "a recorded run")
        other = recorded.load(Path(args.compare)) if args.compare else None
        for tool in ("gdb", "cmake", "stdbuf", *(["clang++"] if args.stdlib == "libc++" else [])):
            if not shutil.which(tool):
                debian = {"stdbuf": "coreutils", "clang++": "clang libc++-dev libc++abi-dev"}.get(tool, tool)
                raise Failure(f"{tool} is not installed (Debian: {debian})")
        contained = header is not None and not args.no_sandbox
        if contained:
            problem = sandbox.unavailable((*BUILD_INPUTS, HERE))
            if problem:
                raise Failure(f"a student's header is built and run only in the sandbox, and {problem}")
        started = time.monotonic()
        if header is None:
            run = own_run(build_dir, args.time_limit, args.stdlib)
        else:
            key = str(header) + (f"\0{args.stdlib}" if args.stdlib != "libstdc++" else "") + \
                (f"\0c++{args.std}" if args.std != "17" else "")
            folder = own_folder(build_dir / ("header-" + hashlib.sha256(key.encode()).hexdigest()[:12]))
            # Two recordings of one header share its folder: they take turns.
            with taking_turns(folder):
                program = build(folder, header, contained, args.stdlib, args.std)
                started = time.monotonic()
                run = record(program, folder / "record", contained, args.time_limit)
            run["header"] = shown_path(header)
            run["library"] = args.stdlib
            if other is None:
                other = own_run(build_dir, args.time_limit, args.stdlib)
        seconds = time.monotonic() - started
    except Usage as e:
        print(f"step-through: {e}\nusage: {USAGE}", file=sys.stderr)
        return 2
    except (Failure, ValueError) as e:
        print(f"step-through: {e}", file=sys.stderr)
        return 1
    comparison = None
    if other is not None:
        comparison = {"against": other.get("header", args.compare or "the other run"), **recorded.compare(run, other)}
    if args.json:
        Path(args.json).write_text(json.dumps(run, ensure_ascii=False, separators=(",", ":")), encoding="utf-8")
    text = page(run, comparison)
    out.write_text(text, encoding="utf-8")
    print(f"step-through: {len(run['steps'])} steps recorded ({seconds:.1f} s, gdb's part {run['seconds']:.1f} s); "
          f"page {out} ({len(text.encode()) / 1024:.0f} KB)")
    for note in run.get("unseen", []):
        print(f"step-through: not seen: {note}")
    if comparison:
        d = comparison["first fault"]
        if d:
            print(f"step-through: first fault, against {comparison['against']}: step {d['step']} "
                  f"({', '.join(d['what'])}): {d['says']} {out}#step-{d['step']}")
        else:
            print(f"step-through: no fault found, against {comparison['against']}")
        if comparison["notes"]:
            print(f"step-through: {len(comparison['notes'])} harmless differences inside lines (the page says why)")
    if run["unsure"]:
        first = run["unsure"][0]
        print(f"step-through: the recording is unsure at {len(run['unsure'])} steps, the first step "
              f"{first['step'] + 1}: {first['what']} (the page lists them)", file=sys.stderr)
    return UNSURE if run["unsure"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
