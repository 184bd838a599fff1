#!/usr/bin/env python3
"""Renders every Mermaid diagram of README.md and docs/*.md in a real browser.

Each diagram is rendered twice, to PNG files in OUT (default build/diagrams):
  NAME-K.png        as the document shows it;
  NAME-slide-K.png  for slides: titled with the heading it stands under, at
                    twice the scale.
A log per rendering (NAME.log, NAME-slide.log) says what the renderer said.
The run fails on any diagram that does not render, or a slide that is not
twice the size of its diagram with room for its title.

Everything is rendered into a temporary folder first; only the images and
logs made there are moved into OUT. OUT must be absent, empty, or a folder
that this script made: it writes the names of the files it put there into
OUT/.render_diagrams, removes only those files when it renders again, and
refuses any other folder that is not empty.

The renderer comes from the npm registry, pinned by package-lock.json,
without a browser of its own: the browser is Debian's chromium, or CHROMIUM.
npm takes what its cache has first. Every external step has a time limit;
npm's install, which needs the network, is tried once more when it fails or
stalls, saying so. A step that fails fails the run, naming the step. A
browser renders one page at a time (PAGES_AT_ONCE says why).
"""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Set, TextIO, Tuple

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
MARKER = ".render_diagrams"
MARKER_HEAD = "# written by tools/render_diagrams/render_diagrams.py: the files it put here\n"
SLIDE_SCALE = 2
# A title's line above a slide's diagram: 98 pixels on every slide rendered
# here, at twice the scale. Less than half of it means there is no title.
TITLE_MIN_HEIGHT = 48
# Time limits, in seconds, of npm's install and of one document's rendering
# (about 25 s and 5 s on a warm cache here); a browser's wait for a page to
# answer, in milliseconds (its own default is 180 s).
NPM_LIMIT = 240
RENDER_LIMIT = 150
PAGE_TIMEOUT_MS = 60_000
# Pages rendered at once by one browser: one. With two pages of one browser
# at once, now and then the screenshot of one of them never came (chromium
# did not answer Page.captureScreenshot within PAGE_TIMEOUT_MS; about one
# document in five on 2 cores, under load or not), and as puppeteer takes
# one screenshot of a browser at a time, every page after it waited too,
# until the renderer gave up with status 1. One page at a time never
# stalled so.
PAGES_AT_ONCE = 1
NPM_COMMAND = ["npm", "ci", "--prefer-offline", "--no-audit", "--no-fund", "--loglevel=error",
               "--fetch-timeout=30000", "--fetch-retries=1"]


class Refused(Exception):
    """OUT is a folder that this script must not write into."""


# --- the documents --------------------------------------------------------


def diagrams(text: str) -> List[Tuple[str, str]]:
    """The Mermaid diagrams of a Markdown text: (heading, code) each, where
    heading is the text of the last heading before it, backticks removed."""
    found: List[Tuple[str, str]] = []
    heading = ""
    fence: Optional[str] = None  # the info string of the block we are in, or None
    code: List[str] = []
    for line in text.splitlines(keepends=True):
        bare = line.rstrip("\n")
        if fence is not None:
            if bare.startswith("```"):
                if fence == "mermaid":
                    found.append((heading, "".join(code)))
                fence = None
            else:
                code.append(line)
        elif bare.startswith("```"):
            fence = bare[3:].strip()
            code = []
        elif bare.startswith("#"):
            heading = bare.lstrip("#").strip().replace("`", "")
    return found


def slides_markdown(found: Sequence[Tuple[str, str]]) -> str:
    """A Markdown text with each diagram again, titled with its heading."""
    parts = []
    for heading, code in found:
        title = json.dumps(heading, ensure_ascii=False)  # a YAML double-quoted scalar
        parts.append(f"```mermaid\n---\ntitle: {title}\n---\n{code}```\n")
    return "\n".join(parts)


# --- the output folder ------------------------------------------------------


def own_files(out: Path) -> Set[str]:
    """The names of the files that an earlier run put into OUT: none for an
    absent or empty folder. Raises Refused for a folder it must not touch."""
    if not out.exists():
        return set()
    if not out.is_dir():
        raise Refused(f"{out} is not a folder")
    marker = out / MARKER
    if not marker.is_file():
        if any(out.iterdir()):
            raise Refused(f"{out} is not empty and was not made by this script (it has no {MARKER}): "
                          "empty it yourself, or name another folder")
        return set()
    lines = marker.read_text(encoding="utf-8").splitlines(keepends=True)
    if not lines or lines[0] != MARKER_HEAD:
        raise Refused(f"{out / MARKER} was not written by this script")
    names = {line.strip() for line in lines[1:] if line.strip()}
    bad = sorted(n for n in names if "/" in n or n in (".", "..", MARKER))
    if bad:
        raise Refused(f"{out / MARKER} names files outside the folder: {', '.join(bad)}")
    return names


def install(made: Path, out: Path) -> List[str]:
    """Moves the files of the folder `made` into OUT, replacing the files of
    an earlier run and nothing else. Raises Refused, before it moves
    anything, when OUT must not be written or a new file would replace one
    that this script did not make."""
    earlier = own_files(out)
    new = sorted(p.name for p in made.iterdir() if p.is_file())
    clash = [n for n in new if n not in earlier and os.path.lexists(out / n)]
    if clash:
        raise Refused(f"{out} already has {', '.join(clash)}, which this script did not make")
    out.mkdir(parents=True, exist_ok=True)
    for name in sorted(earlier):
        old = out / name
        if old.is_symlink() or old.is_file():
            old.unlink()
    for name in new:
        shutil.move(str(made / name), str(out / name))
    (out / MARKER).write_text(MARKER_HEAD + "".join(n + "\n" for n in new), encoding="utf-8")
    return new


# --- judging what was rendered --------------------------------------------


def png_size(path: Path) -> Tuple[int, int]:
    """(width, height) of a PNG file, from its header."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise ValueError(f"{path} is not a PNG file")
    width, height = struct.unpack(">II", head[16:24])
    return width, height


def count_faults(doc: object, expected: int, made: int, kind: str) -> List[str]:
    if made != expected:
        return [f"{doc} has {expected} diagrams, but {made} {kind} were rendered"]
    return []


def slide_faults(doc: object, sizes: Sequence[Tuple[int, int]],
                 slide_sizes: Sequence[Tuple[int, int]]) -> List[str]:
    """What is wrong with the slides of a document, given the size of each
    diagram as the document shows it and that of its slide."""
    faults: List[str] = []
    for k, ((w, h), (sw, sh)) in enumerate(zip(sizes, slide_sizes), start=1):
        if sw < SLIDE_SCALE * w or sh < SLIDE_SCALE * h + TITLE_MIN_HEIGHT:
            faults.append(
                f"{doc}: slide {k} is {sw}x{sh}, not {SLIDE_SCALE} times its diagram's {w}x{h} with a title above"
            )
    return faults


# --- external steps -------------------------------------------------------


def run_limited(args: List[str], limit: float, cwd: Optional[Path] = None, env: Optional[Dict[str, str]] = None,
                output: Optional[TextIO] = None) -> Optional[int]:
    """Runs a command in a process group of its own, its standard output and
    error into `output` if given: its exit status, or None when it was still
    running after `limit` seconds, and then it was stopped with everything
    it started."""
    with subprocess.Popen(args, cwd=cwd, env=env, stdout=output, stderr=subprocess.STDOUT if output else None,
                          start_new_session=True) as process:
        try:
            return int(process.wait(timeout=limit))
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            return None


def failure(limit: float, status: Optional[int]) -> str:
    """What went wrong with a step that gave `status` (an exit status, or
    None for a stall of `limit` seconds): "" when nothing did."""
    if status == 0:
        return ""
    return f"stalled (no end after {limit:g} s)" if status is None else f"failed (exit status {status})"


def try_twice(what: str, limit: float, attempt: Callable[[], Optional[int]]) -> str:
    """Runs `attempt` (an exit status, or None for a stall of `limit`
    seconds), and once more when it fails or stalls: "" when it succeeded,
    else what went wrong the second time."""
    why = ""
    for tries in (1, 2):
        why = failure(limit, attempt())
        if not why:
            return ""
        if tries == 1:
            print(f"render: {what} {why}; trying once more", flush=True)
    return f"{what} {why}, twice"


# --- rendering --------------------------------------------------------------


def browser_config(work: Path) -> Optional[Path]:
    browser = os.environ.get("CHROMIUM") or shutil.which("chromium")
    if not browser or not os.access(browser, os.X_OK):
        return None
    args = ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--disable-quic"]
    if os.geteuid() == 0:
        # Chromium refuses to start as root with its sandbox on; only root turns it off.
        args.insert(0, "--no-sandbox")
    config = work / "browser.json"
    config.write_text(json.dumps({"executablePath": browser, "args": args, "protocolTimeout": PAGE_TIMEOUT_MS}),
                      encoding="utf-8")
    return config


def renderer() -> Tuple[Optional[Path], str]:
    """The renderer, installed by npm ci when there is no node_modules yet;
    None, and why, when there is none to use."""
    mmdc = HERE / "node_modules" / ".bin" / "mmdc"
    if os.access(mmdc, os.X_OK):
        return mmdc, ""
    if (HERE / "node_modules").exists():
        # npm ci would remove that folder first, and it may not be ours.
        return None, f"{HERE / 'node_modules'} has no renderer: remove it, or run npm ci there yourself"
    env = dict(os.environ, PUPPETEER_SKIP_DOWNLOAD="true")
    print(f"render: installing the renderer (npm ci, cache first, time limit {NPM_LIMIT} s)", flush=True)
    why = try_twice("npm ci", NPM_LIMIT, lambda: run_limited(NPM_COMMAND, NPM_LIMIT, cwd=HERE, env=env))
    if why or not os.access(mmdc, os.X_OK):
        # What the failed install left is this run's own (there was no
        # node_modules before it): removed, so that the next run installs again.
        shutil.rmtree(HERE / "node_modules", ignore_errors=True)
        return None, f"{why or 'npm ci made no renderer'} (in {HERE}; is the npm registry reachable?)"
    return mmdc, ""


def render(mmdc: Path, config: Path, source: Path, target: Path, scale: int) -> str:
    """Renders every diagram of the Markdown file `source` as TARGET-K.png
    beside TARGET.md, in one browser session, once; the renderer's words go
    to TARGET.log. "" when it succeeded, else why not."""
    args = [str(mmdc), "--quiet", "-p", str(config), "-j", str(PAGES_AT_ONCE), "-i", str(source), "-o",
            str(target.with_suffix(".md")), "-e", "png", "-s", str(scale)]
    with open(target.with_suffix(".log"), "w", encoding="utf-8") as log:
        log.write(f"--- {' '.join(args)}\n")
        log.flush()
        why = failure(RENDER_LIMIT, run_limited(args, RENDER_LIMIT, output=log))
    return f"rendering {source.name} {why}" if why else ""


def rendered(images: Path, name: str) -> List[Path]:
    """The PNG files NAME-1.png, NAME-2.png, ... that were made, in order."""
    found: List[Path] = []
    while (images / f"{name}-{len(found) + 1}.png").is_file():
        found.append(images / f"{name}-{len(found) + 1}.png")
    return found


def render_all(mmdc: Path, config: Path, work: Path, images: Path) -> List[str]:
    """Renders every document's diagrams into `images`; the faults found."""
    faults: List[str] = []
    for doc in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        found = diagrams(doc.read_text(encoding="utf-8")) if doc.is_file() else []
        if not found:
            continue
        name = doc.stem
        slides_source = work / f"{name}-slide.md"
        slides_source.write_text(slides_markdown(found), encoding="utf-8")
        for what, source, target, scale in ((doc, doc, images / name, 1),
                                            (f"{doc} (slides)", slides_source, images / f"{name}-slide", SLIDE_SCALE)):
            why = render(mmdc, config, source, target, scale)
            if why:
                log = target.with_suffix(".log").read_text(encoding="utf-8")
                faults.append(f"{what}: {why}; the renderer said:\n{log}")
            target.with_suffix(".md").unlink(missing_ok=True)  # the renderer's copy of the text
        pictures = rendered(images, name)
        slides = rendered(images, f"{name}-slide")
        faults += count_faults(doc, len(found), len(pictures), "pictures")
        faults += count_faults(doc, len(found), len(slides), "slides")
        if len(pictures) == len(slides) == len(found):
            faults += slide_faults(doc, [png_size(p) for p in pictures], [png_size(s) for s in slides])
    return faults


def main(argv: List[str]) -> int:
    out = Path(argv[1]) if len(argv) > 1 else ROOT / "build" / "diagrams"
    try:
        own_files(out)  # refuse early, before anything is rendered
    except Refused as refusal:
        print(f"render: refused: {refusal}")
        return 2
    with tempfile.TemporaryDirectory(prefix="render-diagrams-") as tmp:
        work = Path(tmp)
        images = work / "images"
        images.mkdir()
        config = browser_config(work)
        if config is None:
            print("render: chromium not found (Debian: chromium), or set CHROMIUM to a browser")
            return 1
        mmdc, why = renderer()
        if mmdc is None:
            print(f"render: {why}")
            return 1
        faults = render_all(mmdc, config, work, images)
        try:
            moved = install(images, out)
        except Refused as refusal:
            print(f"render: refused: {refusal}")
            return 2
    for fault in faults:
        print(f"render: {fault}")
    pngs = [n for n in moved if n.endswith(".png")]
    print(f"render: {len(pngs)} images rendered into {out}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
