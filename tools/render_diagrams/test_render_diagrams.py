"""The diagram renderer's own logic, without a browser: which folders it
writes into and what it removes there, how it finds and titles the
diagrams, how it judges the slides, how it hands paths with spaces to the
renderer, and how it bounds its external steps.

    python3 -B -m unittest test_render_diagrams   (in tools/render_diagrams)
"""

import contextlib
import io
import os
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import zlib
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import render_diagrams as rd


def write(path: Path, text: str = "x") -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


def snapshot(folder: Path) -> Dict[str, bytes]:
    """Every file under `folder` with its content."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def running(pid: int) -> bool:
    """Whether the process `pid` runs: it exists and is no zombie waiting to
    be reaped by whoever took it over."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
            return stat.read().rpartition(")")[2].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def still_running(pid: int) -> bool:
    """Whether `pid` runs a few seconds after it was sent SIGKILL, which
    takes effect soon, not at once."""
    for _ in range(500):
        if not running(pid):
            return False
        time.sleep(0.01)
    return True


class FolderTest(unittest.TestCase):
    def setUp(self) -> None:
        self._tmp = tempfile.TemporaryDirectory(prefix="render test ")
        self.root = Path(self._tmp.name)
        self.made = self.root / "made"
        self.out = self.root / "out put"
        for name in ("walkthrough-1.png", "walkthrough.log"):
            write(self.made / name, "new " + name)

    def tearDown(self) -> None:
        self._tmp.cleanup()


class WritesOnlyIntoItsOwnFolder(FolderTest):
    def test_refuses_a_folder_it_did_not_make_and_leaves_everything_as_it_was(self) -> None:
        cases = [
            ("a user's file", {"notes.txt": "mine"}),
            ("a user's file in a subfolder", {"sub/notes.txt": "mine"}),
            ("a marker that this script did not write", {rd.MARKER: "my list\nnotes.txt\n", "notes.txt": "mine"}),
            ("a marker naming a file outside", {rd.MARKER: rd.MARKER_HEAD + "../notes.txt\n"}),
            ("a marker naming itself", {rd.MARKER: rd.MARKER_HEAD + rd.MARKER + "\n"}),
        ]
        for what, files in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                made = Path(tmp) / "made"
                write(made / "walkthrough-1.png")
                out = Path(tmp) / "out"
                for name, text in files.items():
                    write(out / name, text)
                before = snapshot(out)
                with self.assertRaises(rd.Refused):
                    rd.install(made, out)
                self.assertEqual(snapshot(out), before)
                self.assertEqual([p.name for p in made.iterdir()], ["walkthrough-1.png"])

    def test_refuses_a_file_in_place_of_the_folder(self) -> None:
        write(self.out, "mine")
        with self.assertRaises(rd.Refused):
            rd.install(self.made, self.out)
        self.assertEqual(self.out.read_text(encoding="utf-8"), "mine")

    def test_makes_an_absent_folder_and_lists_what_it_put_there(self) -> None:
        rd.install(self.made, self.out)
        self.assertEqual(
            snapshot(self.out),
            {
                rd.MARKER: (rd.MARKER_HEAD + "walkthrough-1.png\nwalkthrough.log\n").encode(),
                "walkthrough-1.png": b"new walkthrough-1.png",
                "walkthrough.log": b"new walkthrough.log",
            },
        )

    def test_takes_an_empty_folder(self) -> None:
        self.out.mkdir()
        rd.install(self.made, self.out)
        self.assertEqual(rd.own_files(self.out), {"walkthrough-1.png", "walkthrough.log"})

    def test_replaces_its_earlier_files_and_keeps_a_users_file(self) -> None:
        write(self.out / "walkthrough-1.png", "old")
        write(self.out / "walkthrough-2.png", "old, no longer made")
        write(self.out / "notes.txt", "mine")
        write(self.out / rd.MARKER, rd.MARKER_HEAD + "walkthrough-1.png\nwalkthrough-2.png\n")
        rd.install(self.made, self.out)
        files = snapshot(self.out)
        self.assertEqual(files["walkthrough-1.png"], b"new walkthrough-1.png")
        self.assertNotIn("walkthrough-2.png", files)
        self.assertEqual(files["notes.txt"], b"mine")
        self.assertEqual(rd.own_files(self.out), {"walkthrough-1.png", "walkthrough.log"})

    def test_does_not_replace_a_users_file_of_the_same_name(self) -> None:
        write(self.out / "walkthrough.log", "mine")
        write(self.out / rd.MARKER, rd.MARKER_HEAD + "walkthrough-1.png\n")
        before = snapshot(self.out)
        with self.assertRaises(rd.Refused):
            rd.install(self.made, self.out)
        self.assertEqual(snapshot(self.out), before)


class FindsAndTitlesTheDiagrams(unittest.TestCase):
    def test_each_diagram_has_the_heading_it_stands_under(self) -> None:
        text = (
            "# The document\n"
            "```mermaid\nflowchart LR\n  a --> b\n```\n"
            "## After `cp3 = cp1`\n"
            "```sh\n# not a heading\n```\n"
            "```text\nflowchart in an output block\n```\n"
            "```mermaid\nflowchart TB\n```\n"
        )
        self.assertEqual(
            rd.diagrams(text),
            [("The document", "flowchart LR\n  a --> b\n"), ("After cp3 = cp1", "flowchart TB\n")],
        )

    def test_a_slide_is_the_diagram_under_a_quoted_title(self) -> None:
        self.assertEqual(
            rd.slides_markdown([('After cp4 = cp1: "6" released', "flowchart LR\n")]),
            '```mermaid\n---\ntitle: "After cp4 = cp1: \\"6\\" released"\n---\nflowchart LR\n```\n',
        )


def png(width: int, height: int) -> bytes:
    """A white greyscale PNG image of that size."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + b"\xff" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class JudgesTheSlides(unittest.TestCase):
    def test_reads_the_size_of_a_png_file(self) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "a.png"
            path.write_bytes(png(37, 5))
            self.assertEqual(rd.png_size(path), (37, 5))
            path.write_bytes(b"GIF89a" + bytes(20))
            with self.assertRaises(ValueError):
                rd.png_size(path)

    def test_a_slide_is_twice_its_diagram_with_a_title_above(self) -> None:
        # (diagram, slide, whether that slide is wrong)
        cases = [
            ((265, 278), (692, 654), False),  # a slide as rendered: a wide title
            ((265, 278), (530, 556 + rd.TITLE_MIN_HEIGHT), False),
            ((265, 278), (530, 556), True),  # twice, but no title
            ((265, 278), (529, 654), True),  # not twice as wide
            ((265, 278), (265, 278 + 98), True),  # titled, at the same scale
        ]
        for diagram, slide, wrong in cases:
            with self.subTest(diagram=diagram, slide=slide):
                faults = rd.slide_faults("doc.md", [diagram], [slide])
                self.assertEqual(len(faults), 1 if wrong else 0, faults)

    def test_counts_the_images_of_each_document(self) -> None:
        self.assertEqual(rd.count_faults("doc.md", 3, 3, "slides"), [])
        self.assertEqual(rd.count_faults("doc.md", 3, 2, "slides"),
                         ["doc.md has 3 diagrams, but 2 slides were rendered"])


class ScriptRefusesAForeignFolder(FolderTest):
    def test_with_cdpath_exported_and_spaces_in_the_path(self) -> None:
        write(self.out / "notes.txt", "mine")
        # A folder that `cd tools/render_diagrams` would enter if CDPATH were heeded.
        decoy = self.root / "decoy"
        (decoy / "tools" / "render_diagrams").mkdir(parents=True)
        root = rd.HERE.parent.parent
        env = dict(os.environ, CDPATH=f"{decoy}:.")
        done = subprocess.run(["bash", "tools/render_diagrams/render_diagrams.sh", str(self.out)], cwd=root, env=env,
                              capture_output=True, text=True, check=False, timeout=60)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn(f"render: refused: {self.out} is not empty and was not made by this script", done.stdout,
                      done.stderr)
        self.assertEqual(snapshot(self.out), {"notes.txt": b"mine"})


class RendersFromPathsWithSpaces(FolderTest):
    def test_the_renderer_gets_each_path_whole_and_its_images_are_found(self) -> None:
        """A stand-in renderer in a clone under "My Courses" writes down the
        arguments it was given, one a line, and makes the image it is asked
        for, as the real one does (TARGET-1.png beside TARGET.md)."""
        clone = self.root / "My Courses" / "a clone"
        mmdc = clone / "node_modules" / ".bin" / "mmdc"
        said = clone / "arguments.txt"
        write(mmdc, f"""#!/bin/sh
printf '%s\\n' "$@" >'{said}'
while [ "$#" -gt 0 ]; do [ "$1" = -o ] && out=$2; shift; done
printf 'png' >"${{out%.md}}-1.png"
""")
        mmdc.chmod(0o755)
        source, target = clone / "docs" / "the walk through.md", clone / "build" / "dia grams" / "walk through"
        write(source, "```mermaid\nflowchart LR\n  a --> b\n```\n")
        target.parent.mkdir(parents=True)
        config = clone / "browser config.json"
        write(config, "{}")
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(rd.render(mmdc, config, source, target, 1), "")
        arguments = said.read_text(encoding="utf-8").splitlines()
        for option, path in (("-i", source), ("-o", target.with_suffix(".md")), ("-p", config)):
            with self.subTest(option=option):
                self.assertEqual(arguments[arguments.index(option) + 1], str(path))
        self.assertEqual(rd.rendered(target.parent, target.name), [target.parent / "walk through-1.png"])


class BoundsEachExternalStep(unittest.TestCase):
    def test_gives_the_exit_status_of_a_command_that_ends(self) -> None:
        for status in (0, 3):
            with self.subTest(status=status):
                self.assertEqual(rd.run_limited(["sh", "-c", f"exit {status}"], 30), status)

    def test_stops_a_stalled_command_and_what_it_started(self) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            pid_file = Path(tmp) / "pid"
            # The shell starts a sleep of its own, says its pid, and waits for it.
            status = rd.run_limited(["sh", "-c", f"sleep 600 & echo $! >'{pid_file}'; wait"], 1)
            self.assertIsNone(status)
            pid = int(pid_file.read_text(encoding="utf-8"))
        left_running = still_running(pid)
        if left_running:
            os.kill(pid, signal.SIGKILL)
        self.assertFalse(left_running, f"the sleep {pid} was left running")

    def test_a_rendering_that_fails_is_reported_and_not_tried_again(self) -> None:
        """A stand-in renderer that counts its starts, says what went wrong
        and fails: the failure is reported with the renderer's words in the
        log, after one start."""
        with tempfile.TemporaryDirectory(prefix="render test ") as tmp:
            root = Path(tmp)
            mmdc, starts = root / "mmdc", root / "starts"
            write(mmdc, f"#!/bin/sh\necho started >>'{starts}'\necho 'screenshot timed out'\nexit 1\n")
            mmdc.chmod(0o755)
            source, target = root / "walkthrough.md", root / "images" / "walkthrough"
            write(source, "```mermaid\nflowchart LR\n  a --> b\n```\n")
            target.parent.mkdir()
            said = io.StringIO()
            with contextlib.redirect_stdout(said):
                why = rd.render(mmdc, root / "browser.json", source, target, 1)
            self.assertEqual(why, "rendering walkthrough.md failed (exit status 1)")
            self.assertEqual(starts.read_text(encoding="utf-8").splitlines(), ["started"])
            self.assertIn("screenshot timed out", target.with_suffix(".log").read_text(encoding="utf-8"))
            self.assertEqual(said.getvalue(), "")

    def test_tries_once_more_after_a_failure_or_a_stall(self) -> None:
        cases: List[Tuple[List[Optional[int]], str, int, bool]] = [
            ([0], "", 1, False),
            ([1, 0], "", 2, True),
            ([None, 0], "", 2, True),
            ([2, 2], "npm ci failed (exit status 2), twice", 2, True),
            ([2, None], "npm ci stalled (no end after 5 s), twice", 2, True),
        ]
        for statuses, expected, calls, retried in cases:
            with self.subTest(statuses=statuses):
                left = list(statuses)
                said = io.StringIO()
                with contextlib.redirect_stdout(said):
                    why = rd.try_twice("npm ci", 5, lambda: left.pop(0))
                self.assertEqual(why, expected)
                self.assertEqual(len(statuses) - len(left), calls)
                self.assertEqual("; trying once more" in said.getvalue(), retried, said.getvalue())


if __name__ == "__main__":
    unittest.main()
