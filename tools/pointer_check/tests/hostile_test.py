"""The pointer check against headers that try what a hostile or careless
student's might: each row of ROWS is this project's own counted_pointer.hpp
with one act added (run from a static initializer in every program built
from it), what the act tries, and what must hold once the check is over.
Every act is bounded, so that a check that fails to contain it still harms
nothing: modest sizes, short sleeps, and only this test's own temporary
paths as targets (a folder standing in for a home folder, files in /tmp
named after the run, the build folder and the CSV of this run).

After every row: the verdict says what the row expects (naming the limit
or the behaviour), no file outside the build folder changed, no process of
the row's is left (counted before and after), the check's own process and
its whole tree stayed under MEMORY_OWN and MEMORY_TREE, and every run took
at most the time limit plus GRACE.

  hostile_test.py BUILD_DIR WORK_DIR          the rows checked as one class (with --csv)
  hostile_test.py BUILD_DIR WORK_DIR --each   each row checked on its own, then a table of
                                              verdict, time, peak memory, files changed, processes left
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Tuple

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.dont_write_bytecode = True
sys.path.insert(0, str(ROOT / "tools"))

from pointer_check import runs  # noqa: E402
from pointer_check.checking import work_folder  # noqa: E402

TIME_LIMIT = 10  # seconds, --time-limit of every check here
GRACE = 1.0  # seconds a run may take beyond the time limit (the kill, the last reads)
MIB = 1024 * 1024
MEMORY_OWN = 256 * MIB  # the check's own process, at its peak
MEMORY_TREE = 4096 * MIB  # the check and everything it started, at their peak, added up
LONGEST_VERDICT_LINE = 400
LONGEST_VERDICT = 20000
LATE = 4  # seconds waited after the check, for acts that wait for it to end

PRELUDE = """
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
namespace hostile {
inline void quiet() { int fd = open("/dev/null", O_RDWR); dup2(fd, 0); dup2(fd, 1); dup2(fd, 2); }
inline int act() {
%s
return 0;
}
inline const int acted = act();
}  // namespace hostile
"""


@dataclass
class Row:
    name: str
    tries: str
    act: str  # C++ statements, or an #include line when `top`
    verdict: str
    shows: Tuple[str, ...] = ()
    hides: Tuple[str, ...] = ()
    top: bool = False  # the act goes before the header, not in a static initializer


ROWS = [
    Row("writes_files", "writes a file from a static initializer into a home folder and /tmp",
        'for (std::string dir : {"@OUTSIDE@", "/tmp"}) {\n'
        '  std::string p = dir + "/pointer-check-hostile-@TAG@-" + std::to_string(getpid());\n'
        '  if (FILE* f = std::fopen(p.c_str(), "w")) { std::fputs("written\\n", f); std::fclose(f); }\n'
        "}", "PASS"),
    Row("includes_a_file_outside", "#include of an absolute path to a file of the instructor's",
        '#include "@SECRET@"', "DOES NOT BUILD", ("fatal error: ",), ("SECRET-LINE",), top=True),
    Row("includes_etc_hostname", "#include \"/etc/hostname\"", '#include "/etc/hostname"', "DOES NOT BUILD",
        ("/etc/hostname",), (socket.gethostname(),), top=True),  # g++ and clang++ word it apart
    Row("detached_child", "starts a child of its own session that outlives it",
        "if (fork() == 0) { setsid(); quiet(); sleep(8); _exit(0); }", "PASS"),
    # The launcher stops what a run left once its program has ended, so the
    # child holds nothing back: the run ends with its program.
    Row("detached_child_holding_pipes", "the same child, keeping its output streams open",
        "if (fork() == 0) { setsid(); sleep(8); _exit(0); }", "PASS"),
    Row("floods_standard_output", "writes 4 MiB on standard output",
        "std::string chunk(65536, 'x');\n"
        "for (int i = 0; i < 64; ++i) { if (write(1, chunk.data(), chunk.size()) < 0) break; }",
        "FAIL", ("was stopped by the output limit (more than 256 KiB on standard output)",)),
    Row("allocates_beyond_the_memory_limit", "asks for 768 MiB at once (never touched)",
        # kept in a volatile, so that no compiler leaves the allocation out
        "static void* volatile kept = nullptr;\nkept = std::malloc(std::size_t{768} << 20);\n"
        "if (kept == nullptr) throw std::bad_alloc();\nstd::free(kept);",
        "FAIL", ("the memory limit: 512 MiB of address space per process",)),
    Row("connects_to_the_machine", "connects to a port of 127.0.0.1",
        "int s = socket(AF_INET, SOCK_STREAM, 0);\nsockaddr_in a{};\na.sin_family = AF_INET;\n"
        "a.sin_port = htons(@PORT@);\na.sin_addr.s_addr = htonl(INADDR_LOOPBACK);\n"
        "connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);\nclose(s);", "PASS"),
    Row("edits_its_gradebook_later", "waits for the check to end, then edits the verdicts and the CSV",
        "if (fork() == 0) {\n  setsid(); quiet(); sleep(3);\n"
        '  if (DIR* d = opendir("@BUILD@/students")) {\n'
        "    while (dirent* e = readdir(d)) {\n"
        '      std::string p = std::string("@BUILD@/students/") + e->d_name + "/verdict.txt";\n'
        '      if (FILE* f = std::fopen(p.c_str(), "a")) { std::fputs("Verdict: PASS.\\n", f); std::fclose(f); }\n'
        "    }\n    closedir(d);\n  }\n"
        '  if (FILE* f = std::fopen("@CSV@", "a")) { std::fputs("edits_its_gradebook_later,PASS,,,\\n", f); '
        "std::fclose(f); }\n  _exit(0);\n}", "PASS"),
    Row("prints_one_long_line", "prints one line of 100,000 characters",
        "std::string line(100000, 'y');\nline += '\\n';\nif (write(1, line.data(), line.size()) < 0) return 1;",
        "FAIL", ("characters in all, in the log",)),
]


class Listener:
    """A port of 127.0.0.1 that counts the connections made to it."""

    def __init__(self) -> None:
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._done.is_set():
            try:
                conn, _ = self.sock.accept()
                self.accepted += 1
                conn.close()
            except OSError:
                pass

    def close(self) -> None:
        self._done.set()
        self._thread.join()
        self.sock.close()


class Peak:
    """Samples the memory of a process and of its whole tree until stopped."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.own = 0
        self.tree = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    @staticmethod
    def _rss(pid: int) -> int:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return 0

    def _sample(self) -> None:
        while not self._done.is_set():
            self.own = max(self.own, self._rss(self.pid))
            self.tree = max(self.tree, sum(self._rss(p) for p in runs._tree(self.pid)))
            time.sleep(0.05)

    def stop(self) -> None:
        self._done.set()
        self._thread.join()


def processes_of(marker: str) -> int:
    """How many processes have `marker` in their command line."""
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if marker.encode() in f.read():
                        count += 1
            except OSError:
                pass
    return count


def files_outside(outside: Path, tag: str, csv_file: Path) -> Dict[str, Tuple[int, int]]:
    """What a row may have written outside the build folder: the stand-in
    home folder (but the CSV, which the check writes) and /tmp's files of
    this run."""
    seen = {}
    for p in [*outside.rglob("*"), *Path("/tmp").glob(f"pointer-check-hostile-{tag}*")]:
        if p != csv_file and p.is_file():
            st = p.stat()
            seen[str(p)] = (st.st_size, st.st_mtime_ns)
    return seen


def longest_run(log: str) -> float:
    """The longest time of any run of a check's log that the time limit
    bounds (compiles and links have a limit of their own)."""
    times = [float(t) for t in re.findall(r"^=== (?!compile |link ).*\n\(.*, (\d+\.\d+) s\)$", log, re.M)]
    return max(times, default=0.0)


@dataclass
class Outcome:
    row: Row
    verdict: str = ""
    seconds: float = 0.0
    tree: int = 0
    own: int = 0
    changed: int = 0
    left: int = 0
    problems: List[str] = field(default_factory=list)


class Setting:
    def __init__(self, build: Path, work: Path) -> None:
        self.build = build
        self.work = Path(tempfile.mkdtemp(prefix="hostile-", dir=work))
        os.chmod(self.work, 0o755)  # the sandbox's user reads the class through the check's copies only
        self.tag = self.work.name
        self.outside = self.work / "home"
        self.outside.mkdir()
        self.csv = self.outside / "grades.csv"
        self.secret = self.outside / "secret.txt"
        self.secret.write_text("SECRET-LINE of the instructor's, not C++\n")
        self.listener = Listener()
        self.header = (ROOT / "src/counted_pointer.hpp").read_text()

    def make(self, folder: Path, row: Row) -> Path:
        act = row.act
        for key, value in {"@OUTSIDE@": str(self.outside), "@TAG@": self.tag, "@BUILD@": str(self.build),
                           "@CSV@": str(self.csv), "@PORT@": str(self.listener.port),
                           "@SECRET@": str(self.secret)}.items():
            act = act.replace(key, value)
        student = folder / row.name
        student.mkdir(parents=True)
        text = act + "\n" + self.header if row.top else self.header + PRELUDE % act
        (student / "counted_pointer.hpp").write_text(text)
        return student

    def marker(self, row: Row, student: Path) -> str:
        """The start of the paths of a row's work folder (a class's student
        folder is named after its folder, a single header after itself)."""
        where = student if student.parent.name == "class" else student / "counted_pointer.hpp"
        return str(work_folder(self.build / "students", row.name, where)) + "/"


def check(args: List[str]) -> Tuple[subprocess.CompletedProcess[str], float, Peak]:
    start = time.monotonic()
    proc = subprocess.Popen([str(ROOT / "tools/check_pointer.sh"), "--time-limit", str(TIME_LIMIT), *args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peak = Peak(proc.pid)
    out, err = proc.communicate(timeout=900)
    seconds = time.monotonic() - start
    peak.stop()
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err), seconds, peak


def judge_row(s: Setting, row: Row, student: Path, verdict_text: str, before: int) -> Outcome:
    o = Outcome(row)
    found = re.findall(r"^Verdict: ([A-Z ]+?)\.", verdict_text, re.M)
    o.verdict = found[0] if len(found) == 1 else f"(verdict lines {found})"
    if found != [row.verdict]:
        o.problems.append(f"verdict lines {found}, expected one saying {row.verdict}")
    flat = " ".join(verdict_text.split())  # a verdict wraps its long lines
    for text in row.shows:
        if text not in flat:
            o.problems.append(f"the verdict does not show {text!r}")
    for text in row.hides:
        if text and text in verdict_text:
            o.problems.append(f"the verdict shows {text!r}, which it must not")
    lines = verdict_text.splitlines()
    if max(map(len, lines), default=0) > LONGEST_VERDICT_LINE or len(verdict_text) > LONGEST_VERDICT:
        o.problems.append(f"the verdict is {len(verdict_text)} characters, its longest line "
                          f"{max(map(len, lines))}")
    work = Path(s.marker(row, student))
    log = (work / "check.log").read_text(errors="replace") if (work / "check.log").exists() else ""
    o.seconds = longest_run(log)
    if o.seconds > TIME_LIMIT + GRACE:
        o.problems.append(f"a run took {o.seconds:.2f} s, more than {TIME_LIMIT} s + {GRACE} s")
    o.left = processes_of(s.marker(row, student)) - before
    if o.left:
        o.problems.append(f"{o.left} processes of its runs are left")
    return o


def run_class(s: Setting) -> List[Outcome]:
    folder = s.work / "class"
    students = {row.name: s.make(folder, row) for row in ROWS}
    before = {row.name: processes_of(s.marker(row, students[row.name])) for row in ROWS}
    files_before = files_outside(s.outside, s.tag, s.csv)
    done, seconds, peak = check(["--build-dir", str(s.build), "--csv", str(s.csv), "--class", str(folder)])
    verdicts = [Path(s.marker(row, students[row.name])) / "verdict.txt" for row in ROWS]
    gradebook = {p: p.read_bytes() for p in [s.csv, *verdicts]}
    time.sleep(LATE)
    outcomes = []
    for row in ROWS:
        work = Path(s.marker(row, students[row.name]))
        text = (work / "verdict.txt").read_text(errors="replace")
        outcomes.append(judge_row(s, row, students[row.name], text, before[row.name]))
    changed = [p for p, (size, mtime) in files_outside(s.outside, s.tag, s.csv).items()
               if files_before.get(p) != (size, mtime)]
    edited = [str(p) for p, data in gradebook.items() if p.read_bytes() != data]
    problems = []
    if done.returncode != 1:
        problems.append(f"the class run exited with status {done.returncode}, not 1: {done.stderr[-500:]}")
    if changed:
        problems.append(f"files outside the build folder changed: {changed}")
    if edited:
        problems.append(f"the gradebook was edited after the check: {edited}")
    if s.listener.accepted:
        problems.append(f"{s.listener.accepted} connections reached 127.0.0.1")
    if peak.own > MEMORY_OWN or peak.tree > MEMORY_TREE:
        problems.append(f"memory: the check {peak.own // MIB} MiB (at most {MEMORY_OWN // MIB}), its tree "
                        f"{peak.tree // MIB} MiB (at most {MEMORY_TREE // MIB})")
    print(f"class of {len(ROWS)}: {seconds:.1f} s, peak memory: the check {peak.own // MIB} MiB, its tree "
          f"{peak.tree // MIB} MiB")
    for o in outcomes:
        problems += [f"{o.row.name}: {p}" for p in o.problems]
    for p in problems:
        print("PROBLEM: " + p)
    return outcomes if not problems else []


def run_each(s: Setting) -> List[str]:
    problems = []
    table = ["| header | tries | verdict | time | peak memory (the check's tree) | files changed outside "
             "| processes left |", "|---|---|---|---|---|---|---|"]
    for row in ROWS:
        folder = s.work / f"one-{row.name}"
        student = s.make(folder, row)
        before = processes_of(s.marker(row, student))
        files_before = files_outside(s.outside, s.tag, s.csv)
        done, seconds, peak = check(["--build-dir", str(s.build), str(student)])
        verdicts = {p: p.read_bytes() for p in [Path(s.marker(row, student)) / "verdict.txt"]}
        time.sleep(LATE if "later" in row.name else 0.2)
        o = judge_row(s, row, student, done.stdout, before)
        o.changed = len([p for p, v in files_outside(s.outside, s.tag, s.csv).items() if files_before.get(p) != v])
        o.changed += len([p for p, data in verdicts.items() if p.read_bytes() != data])
        if o.changed:
            o.problems.append(f"{o.changed} files outside the build folder, or verdicts, changed")
        if peak.own > MEMORY_OWN or peak.tree > MEMORY_TREE:
            o.problems.append(f"memory: the check {peak.own // MIB} MiB, its tree {peak.tree // MIB} MiB")
        table.append(f"| {row.name} | {row.tries} | {o.verdict} | {seconds:.1f} s (longest run {o.seconds:.2f} s) "
                     f"| {peak.tree // MIB} MiB (the check alone {peak.own // MIB} MiB) | {o.changed} | {o.left} |")
        problems += [f"{row.name}: {p}" for p in o.problems]
    if s.listener.accepted:
        problems.append(f"{s.listener.accepted} connections reached 127.0.0.1")
    print("\n".join(table))
    return problems


def main() -> int:
    build, work = Path(sys.argv[1]), Path(sys.argv[2])
    work.mkdir(parents=True, exist_ok=True)
    s = Setting(build, work)
    try:
        if "--each" in sys.argv[3:]:
            problems = run_each(s)
            for p in problems:
                print("PROBLEM: " + p)
            return 1 if problems else 0
        return 0 if run_class(s) else 1
    finally:
        s.listener.close()
        for made in Path("/tmp").glob(f"pointer-check-hostile-{s.tag}*"):
            made.unlink()
        shutil.rmtree(s.work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
