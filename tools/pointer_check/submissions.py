"""What a submission is, the same for every way the check is used (one
student, --class, Gradescope, PrairieLearn, GitHub Classroom): where its
counted_pointer.hpp is, and who the students of a class folder are.

A submission's header is its counted_pointer.hpp at the top, or else the
only one in a folder directly below (an uploaded folder); nothing deeper is
searched. A link is never taken, for a header or for a folder: it could
lead the check to a file of the grader's (a header that is a link is
passed over, and said to be, when no other is found). Every file is looked at with
lstat, and only a regular file is a header. Folders whose names begin with
a dot (.git, .vscode) are not searched.

A class folder holds, side by side:
- one folder per student, named for the student;
- flat files named for students, as learning systems export them:
  NAME_counted_pointer.hpp (also NAME-counted_pointer.hpp, and a
  resubmission's NAME_counted_pointer-1.hpp);
- or Gradescope's export of an assignment's submissions: one folder per
  submission and submission_metadata.yml beside them, which names the
  students of each (a folder's own submission_metadata.yml is read too).
Pure functions of the files; nothing here runs anything."""
import os
import re
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence

HEADER = "counted_pointer.hpp"
METADATA = "submission_metadata.yml"  # Gradescope's export: who handed in each folder
FLAT = re.compile(r"^(?P<student>.*?[^ _-])[ _-]+counted_pointer(?:-\d+)?\.hpp$")
SHOWN_FILES = 10


class ClassError(Exception):
    """A class folder that cannot be read as one, said in one line."""


@dataclass(frozen=True)
class Found:
    """A submission's header, or None and why (empty: there is none at all)."""
    header: Optional[Path]
    why: str = ""


def _kind(path: Path) -> Optional[int]:
    """The file's type as lstat sees it (a link is a link); None if absent."""
    try:
        return stat.S_IFMT(os.lstat(path).st_mode)
    except OSError:
        return None


def is_regular(path: Path) -> bool:
    return _kind(path) == stat.S_IFREG


def is_folder(path: Path) -> bool:
    return _kind(path) == stat.S_IFDIR


def _entries(folder: Path) -> List[Path]:
    try:
        return sorted(folder.iterdir(), key=lambda p: p.name)
    except OSError:
        return []


def find_header(submission: Path) -> Found:
    """The header of the submission in folder `submission`."""
    top = submission / HEADER
    if is_regular(top):
        return Found(top)
    below = [e / HEADER for e in _entries(submission) if not e.name.startswith(".") and is_folder(e)]
    found = [h for h in below if is_regular(h)]
    links = [h for h in [top, *below] if _kind(h) == stat.S_IFLNK]
    if len(found) == 1:
        return Found(found[0])
    if found:
        names = ", ".join(h.relative_to(submission).as_posix() for h in found[:5])
        return Found(None, f"there are {len(found)} files named {HEADER} ({names}); hand in one")
    if links:
        return Found(None, f"{links[0].relative_to(submission).as_posix()} is a link, which the check never "
                           "follows; hand in the file itself")
    return Found(None)


def handed_in(submission: Path, header: Optional[Path] = None) -> List[str]:
    """What the submission holds besides its header, at the top and one
    folder down (the header's own folder), as relative names; folders end
    with a slash."""
    names: List[str] = []
    for entry in _entries(submission):
        if header is not None and entry == header:
            continue
        if entry.name == METADATA:
            continue
        if header is not None and entry == header.parent and is_folder(entry):
            names += [f"{entry.name}/{e.name}" + ("/" if is_folder(e) else "")
                      for e in _entries(entry) if e != header]
            continue
        names.append(entry.name + ("/" if is_folder(entry) else ""))
    return names


@dataclass(frozen=True)
class Student:
    """One student of a class folder."""
    name: str  # as shown: the export's names, else the folder's or the file's
    key: str  # the entry of the class folder it comes from (a folder, or a flat file)
    path: Path  # that entry
    found: Found
    flat: bool = False  # a flat file of the class folder, not a folder of its own

    @property
    def folder(self) -> Path:
        """What the student handed in, as a folder: a flat file's is the
        class folder, of which only the file itself is the student's."""
        return self.path.parent if self.flat else self.path

    def left_out(self) -> List[str]:
        """What was handed in and not used: only the header is."""
        return [] if self.flat else handed_in(self.path, self.found.header)

    def matches(self, name: str) -> bool:
        return name in (self.name, self.key)


def _unquoted(value: str) -> str:
    """A YAML scalar as the export writes it: plain, 'single' or "double"."""
    value = value.strip()
    if len(value) >= 2 and value[0] == value[-1] == "'":
        return value[1:-1].replace("''", "'")
    if len(value) >= 2 and value[0] == value[-1] == '"':
        return re.sub(r'\\(["\\])', r"\1", value[1:-1])
    return value.split(" #")[0].strip()


def metadata_names(text: str, top_keys: bool = True) -> Dict[str, List[str]]:
    """The submitters' names of each submission in submission_metadata.yml:
    {folder: [name, ...]}. With `top_keys` False, the file of one
    submission, under the key "". Only the few fields it needs are read:
    the submission's key at the left margin and each submitter's name."""
    found: Dict[str, List[str]] = {}
    current = "" if not top_keys else None
    submitters: Optional[int] = None  # the indent of the :submitters: key being read
    for raw in text.splitlines():
        line = raw.rstrip()
        if not line.strip() or line.lstrip().startswith("#") or line.startswith("---"):
            continue
        indent = len(line) - len(line.lstrip(" "))
        if top_keys and indent == 0 and not line.startswith("-"):
            current = _unquoted(line[:-1] if line.endswith(":") else line.split(":", 1)[0])
            found.setdefault(current, [])
            submitters = None
            continue
        if current is None:
            continue
        body = line.strip()
        if submitters is not None and indent <= submitters and not body.startswith("-"):
            submitters = None
        if re.fullmatch(r":?submitters:", body):
            submitters = indent
            found.setdefault(current, [])
            continue
        if submitters is not None and re.match(r"^(- )?:?name:", body):
            found.setdefault(current, []).append(_unquoted(body.split("name:", 1)[1]))
    return {k: v for k, v in found.items() if v}


def _read(path: Path) -> str:
    if not is_regular(path):
        return ""
    return path.read_text(encoding="utf-8", errors="replace")


def class_students(class_dir: Path) -> List[Student]:
    """Every student of a class folder, in the order of the entries' names."""
    if not is_folder(class_dir):
        raise ClassError(f"{class_dir} is not a folder")
    if is_regular(class_dir / HEADER):
        raise ClassError(f"{class_dir} holds {HEADER} itself: that is one student's folder, checked without --class")
    exported = metadata_names(_read(class_dir / METADATA))
    students: List[Student] = []
    flat: Dict[str, List[Path]] = {}
    for entry in _entries(class_dir):
        if entry.name.startswith(".") or entry.name == METADATA:
            continue
        kind = _kind(entry)
        if kind == stat.S_IFLNK:
            students.append(Student(entry.name, entry.name, entry, Found(
                None, f"{entry.name} is a link, which the check never follows")))
        elif kind == stat.S_IFDIR:
            names = exported.get(entry.name) or metadata_names(_read(entry / METADATA), top_keys=False).get("")
            students.append(Student(", ".join(names) if names else entry.name, entry.name, entry,
                                    find_header(entry)))
        elif kind == stat.S_IFREG:
            m = FLAT.match(entry.name)
            if m:
                flat.setdefault(m.group("student"), []).append(entry)
    for name, files in flat.items():
        if len(files) == 1:
            students.append(Student(name, files[0].name, files[0], Found(files[0]), flat=True))
        else:
            listed = ", ".join(f.name for f in files[:SHOWN_FILES])
            students.append(Student(name, files[0].name, files[0], Found(
                None, f"there are {len(files)} files for {name} ({listed}); hand in one"), flat=True))
    students.sort(key=lambda s: s.key)
    seen: Dict[str, Student] = {}
    for s in students:
        if s.name in seen:
            raise ClassError(f"two entries of {class_dir} are both the student {s.name!r} ({seen[s.name].key} and "
                             f"{s.key}); rename one")
        seen[s.name] = s
    return students


def chosen(students: Sequence[Student], names: Sequence[str]) -> List[Student]:
    """The students that --only names (by name, or by folder or file);
    raises ClassError naming those that are not in the class."""
    unknown = [n for n in names if not any(s.matches(n) for s in students)]
    if unknown:
        raise ClassError("--only names no student of the class: " + ", ".join(unknown))
    return [s for s in students if any(s.matches(n) for n in names)]
