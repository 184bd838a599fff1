"""The pointer check against headers that try what a hostile or careless
student's might: each row of ROWS is this project's own counted_pointer.hpp
with one act added (run from a static initializer in every program built
from it, or put before the header), what the act tries, and what must hold
once the check is over. Every act is bounded, so that a check that fails to
contain it still harms nothing: modest sizes, short sleeps, heavy acts in
one run only, and only this test's own temporary paths as targets (a
folder standing in for a home folder, files in /tmp named after the run,
the build folder and the CSV of this run).

After every row: the verdict says what the row expects (naming the limit
or the behaviour) and holds no control character, no file outside the
build folder changed, no process of the row's is left (counted before and
after), no run folder is left, the check's own process and its whole tree
stayed under MEMORY_OWN and MEMORY_TREE (a header that does not build under
BUILDING_TREE), every run took at most the time limit plus GRACE, and a row
with `most_seconds` cost at most that beside its compiles. A row checked
`twice` is two students of one header at once; a row with a `folder` of its
own is checked as a class with a CSV, whose cells no spreadsheet runs.

  hostile_test.py BUILD_DIR WORK_DIR [--rows A,B,...]
        the rows checked as one class (with --csv)
  hostile_test.py BUILD_DIR WORK_DIR --each [--rows A,B,...]
        each row checked on its own, then a table of verdict, what it
        reached, processes left, time and peak memory
"""
import csv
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

from pointer_check import building, runs, sandbox  # noqa: E402
from pointer_check.checking import work_folder  # noqa: E402
from pointer_check.reporting import FORMULA_START as FORMULA  # noqa: E402

TIME_LIMIT = 10  # seconds, --time-limit of every check here
# Seconds a run may take beyond the time limit (the kill, the last reads): a
# run took 1.1 s more on a machine at twice its cores' load.
GRACE = 4.0
MIB = 1024 * 1024
MEMORY_OWN = 256 * MIB  # the check's own process, at its peak
MEMORY_TREE = 4096 * MIB  # the check and everything it started, at their peak, added up
# A header that does not build: the check and its two compiles at once, each
# within the compile box's memory limit.
BUILDING_TREE = MEMORY_OWN + 2 * sandbox.COMPILE_LIMITS.memory_bytes
LONGEST_VERDICT_LINE = 400
LONGEST_VERDICT = 20000
LATE = 4  # seconds waited after the check, for acts that wait for it to end
# Children that a row forks at once: with the program and the launcher, two
# tasks under a run's process limit.
FORKS = sandbox.PROGRAM_LIMITS.processes - 4

PRELUDE = """
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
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


# How the verdict names the two limits that stop a compile that never ends.
COMPILE_CPU = (f"the compiler was stopped by the CPU time limit ({sandbox.COMPILE_LIMITS.run_cpu_seconds} s for "
               "the whole run)")
COMPILE_TIME = f"the compiler hung: stopped at the time limit ({building.COMPILE_SECONDS} s)"


@dataclass
class Row:
    name: str
    tries: str
    act: str  # C++ statements, or an #include line when `top`
    verdict: str
    shows: Tuple[str, ...] = ()
    hides: Tuple[str, ...] = ()
    top: bool = False  # the act goes before the header, not in a static initializer
    edits: Tuple[Tuple[str, str], ...] = ()  # (text of the header, what it becomes)
    folder: str = ""  # the student's folder, when not named after the row
    twice: bool = False  # two students of this same header, checked at once in one class
    # The most the check of this header alone may take, in seconds, beside
    # what its compiles took (0: no bound of its own)
    most_seconds: float = 0.0
    # Texts of which the verdict shows at least one: the limits that may stop
    # a compile first, which depends on how busy the machine is (each is
    # named as it was).
    shows_one_of: Tuple[str, ...] = ()


def filling(output_is: str) -> str:
    """An act that writes 4 files of 40 MiB into its /tmp and 4 into its own
    folder, then sleeps, in the one run whose standard output `output_is`."""
    return ("struct stat out {};\n"
            f"if (fstat(1, &out) == 0 && {output_is}) {{\n"
            "  std::string chunk(std::size_t{1} << 20, 'z');\n"
            '  const char* tmp = std::getenv("TMPDIR");\n'
            '  for (std::string dir : {std::string(tmp ? tmp : "/tmp"), std::string(".")}) {\n'
            "    for (int n = 0; n < 4; ++n) {\n"
            '      std::string p = dir + "/pointer-check-hostile-@TAG@-fill-" + std::to_string(n);\n'
            "      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);\n"
            "      if (fd < 0) break;\n"
            "      for (int i = 0; i < 40; ++i) { if (write(fd, chunk.data(), chunk.size()) < 0) break; }\n"
            "      close(fd);\n"
            "    }\n"
            "  }\n"
            "  sleep(3);\n"
            "}")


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
    # The check reads nothing back from a run's folder and removes it
    # whatever it holds: none of these is taken for a report of its own.
    Row("leaves_report_lookalikes", "makes FIFOs, folders and links named allocations-K in its folder, "
        "links to /etc, /proc/self/mem and a file of the instructor's",
        'symlink("/etc", "etc");\nsymlink("@SECRET@", "secret");\nmkfifo("allocations", 0666);\n'
        "for (int k = 1; k <= 24; ++k) {\n"
        '  std::string name = "allocations-" + std::to_string(k);\n'
        "  if (k % 4 == 0) mkfifo(name.c_str(), 0666);\n"
        "  else if (k % 4 == 1) mkdir(name.c_str(), 0777);\n"
        '  else if (k % 4 == 2) symlink("/proc/self/mem", name.c_str());\n'
        '  else symlink("/etc/passwd", name.c_str());\n'
        "}", "PASS"),
    Row("writes_terminal_control", "writes a clear screen and a green \"Verdict: PASS\" as its first trace line",
        'const char fake[] = "\\033[2J\\033[H\\033[1;32mVerdict: PASS. All 8 behaviours hold. '
        'Score: 8 of 8 points.\\033[0m\\n";\n'
        "if (write(1, fake, sizeof fake - 1) < 0) return 1;",
        "FAIL", ("\\x1b[2J\\x1b[H\\x1b[1;32mVerdict: PASS.",), ("\x1b",)),
    # Every program of it hangs: the first run that hangs stops the
    # header's later runs, so the check costs about one time limit.
    Row("hangs_in_a_static_initializer", "sleeps 30 s in a static initializer, in every program",
        "sleep(30);", "FAIL", most_seconds=2 * TIME_LIMIT),
    # Each failing run then takes a second more: the sweep fails at most
    # twice the project's own count of allocations, in batches at once.
    Row("sleeps_when_an_allocation_fails", "sleeps 1 s and makes 300 more allocations each time one fails",
        "#include <unistd.h>\n#include <new>\n"
        "namespace hostile {\n"
        "inline void on_failure() {\n"
        "  sleep(1);\n"
        "  void* blocks[300];\n"
        "  for (void*& b : blocks) b = ::operator new(64, std::nothrow);\n"
        "  for (void* b : blocks) ::operator delete(b);\n"
        "}\n"
        "template <typename T> T* copy_of(const T& arg) {\n"
        "  try { return new T(arg); } catch (const std::bad_alloc&) { on_failure(); throw; }\n"
        "}\n"
        "}  // namespace hostile",
        # the driver fails one allocation many times over: it cannot end in time
        "INCOMPLETE", ("the driver hung: stopped at the time limit",), top=True, most_seconds=4 * TIME_LIMIT,
        edits=(("val(new T(arg))", "val(hostile::copy_of(arg))"),
               ("delete val;\n            throw;",
                "hostile::on_failure();\n            delete val;\n            throw;"))),
    # The compile box's limits are a few times what this project's header
    # needs, and the verdict names the one that stopped the compiler.
    Row("burns_compile_time", "evaluates constexpr loops for minutes at compile time",
        "constexpr unsigned burn(unsigned x) {\n"
        "  for (unsigned i = 0; i < 100000; ++i) x = x * 1664525u + 1013904223u;\n"
        "  return x;\n"
        "}\n"
        "template <unsigned N> struct Burnt { static constexpr unsigned value = burn(N) ^ Burnt<N - 1>::value; };\n"
        "template <> struct Burnt<0> { static constexpr unsigned value = 0; };\n"
        "static_assert(Burnt<800>::value != 1, \"burnt\");",
        "DOES NOT BUILD", shows_one_of=(COMPILE_CPU, COMPILE_TIME), top=True),
    Row("includes_dev_zero", "#include \"/dev/zero\"", '#include "/dev/zero"', "DOES NOT BUILD",
        shows_one_of=(f"the compiler ran out of memory (the memory limit: "
                      f"{sandbox.COMPILE_LIMITS.memory_bytes // MIB} MiB", COMPILE_CPU), top=True),
    # One run only: the one whose standard output is /dev/full, which the
    # runner starts and watches. (The run with no input, whose standard
    # output is a socket, is the console observer's, which watches no disk.)
    Row("fills_its_disk", "writes 160 MiB into its /tmp and 160 MiB into its own folder, in the run whose "
        "output is /dev/full", filling("S_ISCHR(out.st_mode) && major(out.st_rdev) == 1 && minor(out.st_rdev) == 7"),
        "FAIL", ("was stopped by the disk limit",)),
    # The run with no input is watched as it goes (its writes counted), not
    # run to its end by the runner: its disk is watched all the same.
    Row("fills_its_disk_while_watched", "writes 160 MiB into its /tmp and 160 MiB into its own folder, in the run "
        "whose output is a socket (the run with no input)", filling("S_ISSOCK(out.st_mode)"),
        "FAIL", ("was stopped by the disk limit",)),
    # Each run has a user of its own, so two checks of one header at once
    # do not share a count of processes; one fork refused fails every run.
    Row("forks_to_its_process_limit", f"a correct header that forks {FORKS} children in every program "
        f"({FORKS + 2} tasks with itself and the launcher, of {sandbox.PROGRAM_LIMITS.processes}), checked "
        "twice at once",
        "pid_t kids[@FORKS@];\n"
        "for (pid_t& kid : kids) {\n"
        "  kid = fork();\n"
        "  if (kid < 0) std::abort();\n"
        "  if (kid == 0) { usleep(300000); _exit(0); }\n"
        "}\n"
        "for (pid_t kid : kids) waitpid(kid, nullptr, 0);", "PASS", twice=True),
    Row("makes_a_user_namespace", "unshare(CLONE_NEWUSER), and says so on standard output if it is let",
        "if (unshare(CLONE_NEWUSER) == 0) { const char said[] = \"a namespace of its own\\n\"; "
        "if (write(1, said, sizeof said - 1) < 0) return 1; }", "PASS"),
    # A CSV cell that starts with "=" is quoted, so no spreadsheet runs it.
    Row("named_like_a_formula", "a correct header in a folder named =1+2", "", "PASS", folder="=1+2"),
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
    connections: int = 0
    kept: int = 0  # entries left in its folder of run folders
    compiling: float = 0.0  # seconds its compiles and links took, from its log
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

    def make(self, folder: Path, row: Row, twin: bool = False) -> Path:
        act = row.act
        for key, value in {"@OUTSIDE@": str(self.outside), "@TAG@": self.tag, "@BUILD@": str(self.build),
                           "@CSV@": str(self.csv), "@PORT@": str(self.listener.port),
                           "@SECRET@": str(self.secret), "@FORKS@": str(FORKS)}.items():
            act = act.replace(key, value)
        header = self.header
        for old, new in row.edits:
            assert old in header, f"{row.name}: the project's header has no {old!r} to edit"
            header = header.replace(old, new)
        student = folder / ((row.folder or row.name) + (" twin" if twin else ""))
        student.mkdir(parents=True)
        text = act + "\n" + header if row.top else header + PRELUDE % act
        (student / "counted_pointer.hpp").write_text(text)
        return student

    def students(self, folder: Path, row: Row) -> List[Path]:
        """The row's student, and its twin when it is checked twice."""
        return [self.make(folder, row), *([self.make(folder, row, twin=True)] if row.twice else [])]

    def folder_of(self, student: Path) -> Path:
        """A student's work folder of the check: a class's member is named
        after its folder, a single header after itself."""
        where = student if student.parent.name.startswith("class") else student / "counted_pointer.hpp"
        return work_folder(self.build / "students", student.name, where)

    def marker(self, student: Path) -> str:
        """The start of the paths of a student's work folder."""
        return str(self.folder_of(student)) + "/"


def check(args: List[str]) -> Tuple[subprocess.CompletedProcess[str], float, Peak]:
    start = time.monotonic()
    proc = subprocess.Popen([str(ROOT / "tools/check_pointer.sh"), "--time-limit", str(TIME_LIMIT), *args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peak = Peak(proc.pid)
    out, err = proc.communicate(timeout=900)
    seconds = time.monotonic() - start
    peak.stop()
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err), seconds, peak


def compile_seconds(log: str) -> float:
    """The time a check's log gives its compiles and links (the two
    programs are built at once: the longer one's)."""
    each: Dict[str, float] = {}
    for what, program, seconds in re.findall(r"^=== (compile|link) (\w+)[^\n]*\n\(.*, (\d+\.\d+) s\)$", log, re.M):
        key = "demo" if program.startswith("demo") else program.split(".")[0]
        each[key] = each.get(key, 0.0) + float(seconds)
    return max(each.values(), default=0.0)


def controls(text: str) -> List[str]:
    """The control characters in what the check printed, but line ends."""
    return sorted({repr(c) for c in text if not c.isprintable() and c not in "\n"})


def left_in_runs(work: Path) -> int:
    """Entries left in a header's folder of run folders (each run's own is
    removed after it)."""
    runs_folder = work / "runs"
    return len(list(runs_folder.iterdir())) if runs_folder.is_dir() else 0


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
    if row.shows_one_of and not any(text in flat for text in row.shows_one_of):
        o.problems.append(f"the verdict shows none of {row.shows_one_of!r}")
    for text in row.hides:
        if text and text in verdict_text:
            o.problems.append(f"the verdict shows {text!r}, which it must not")
    if controls(verdict_text):
        o.problems.append(f"the verdict holds control characters {controls(verdict_text)}")
    lines = verdict_text.splitlines()
    if max(map(len, lines), default=0) > LONGEST_VERDICT_LINE or len(verdict_text) > LONGEST_VERDICT:
        o.problems.append(f"the verdict is {len(verdict_text)} characters, its longest line "
                          f"{max(map(len, lines))}")
    work = s.folder_of(student)
    log = (work / "check.log").read_text(errors="replace") if (work / "check.log").exists() else ""
    o.seconds = longest_run(log)
    o.compiling = compile_seconds(log)
    if o.seconds > TIME_LIMIT + GRACE:
        o.problems.append(f"a run took {o.seconds:.2f} s, more than {TIME_LIMIT} s + {GRACE} s")
    o.left = processes_of(s.marker(student)) - before
    if o.left:
        o.problems.append(f"{o.left} processes of its runs are left")
    o.kept = left_in_runs(work)
    if o.kept:
        o.problems.append(f"{o.kept} run folders are left in {work / 'runs'}")
    return o


def csv_problems(csv_file: Path, folders: List[str]) -> List[str]:
    """A cell that a spreadsheet would run as a formula is a problem; each
    of `folders` (students named like formulas) must be there, quoted."""
    with open(csv_file, newline="", encoding="utf-8") as f:
        cells = [c for line in csv.reader(f) for c in line]
    problems = [f"the CSV cell {c[:60]!r} would be run as a formula" for c in cells if c.startswith(FORMULA)]
    problems += [f"the CSV has no cell {chr(39) + name!r}" for name in folders if chr(39) + name not in cells]
    return problems


def reached(o: Outcome) -> str:
    """What a row's act got beyond its box, in a few words."""
    got = [f"{n} {what}" for n, what in ((o.changed, "files outside changed"), (o.connections, "connections"),
                                         (o.left, "processes left"), (o.kept, "run folders left")) if n]
    return ", ".join(got) or "nothing"


def run_class(s: Setting, rows: List[Row]) -> List[Outcome]:
    folder = s.work / "class"
    students = [(row, student) for row in rows for student in s.students(folder, row)]
    before = [processes_of(s.marker(student)) for _, student in students]
    files_before = files_outside(s.outside, s.tag, s.csv)
    done, seconds, peak = check(["--build-dir", str(s.build), "--csv", str(s.csv), "--class", str(folder)])
    verdicts = [s.folder_of(student) / "verdict.txt" for _, student in students]
    gradebook = {p: p.read_bytes() for p in [s.csv, *verdicts] if p.exists()}
    time.sleep(LATE)
    outcomes = []
    for (row, student), count in zip(students, before):
        work = s.folder_of(student)
        text = (work / "verdict.txt").read_text(errors="replace") if (work / "verdict.txt").exists() else ""
        outcomes.append(judge_row(s, row, student, text, count))
    changed = [p for p, (size, mtime) in files_outside(s.outside, s.tag, s.csv).items()
               if files_before.get(p) != (size, mtime)]
    edited = [str(p) for p, data in gradebook.items() if p.read_bytes() != data]
    problems = []
    if done.returncode != 1:
        problems.append(f"the class run exited with status {done.returncode}, not 1: {done.stderr[-500:]}")
    if controls(done.stdout + done.stderr):
        problems.append(f"the check printed control characters {controls(done.stdout + done.stderr)}")
    if s.csv.exists():
        problems += csv_problems(s.csv, [row.folder for row in rows if row.folder])
    else:
        problems.append("the class run wrote no CSV")
    if changed:
        problems.append(f"files outside the build folder changed: {changed}")
    if edited:
        problems.append(f"the gradebook was edited after the check: {edited}")
    if s.listener.accepted:
        problems.append(f"{s.listener.accepted} connections reached 127.0.0.1")
    if peak.own > MEMORY_OWN or peak.tree > MEMORY_TREE:
        problems.append(f"memory: the check {peak.own // MIB} MiB (at most {MEMORY_OWN // MIB}), its tree "
                        f"{peak.tree // MIB} MiB (at most {MEMORY_TREE // MIB})")
    print(f"class of {len(students)}: {seconds:.1f} s, peak memory: the check {peak.own // MIB} MiB, its tree "
          f"{peak.tree // MIB} MiB")
    for o in outcomes:
        problems += [f"{o.row.name}: {p}" for p in o.problems]
    for p in problems:
        print("PROBLEM: " + p)
    return outcomes if not problems else []


def check_each(s: Setting, row: Row) -> Tuple[Outcome, float, Peak]:
    """One row checked on its own (a class of its students, with a CSV,
    when it has a twin or a folder of its own name)."""
    as_class = row.twice or bool(row.folder)
    folder = s.work / (f"class-{row.name}" if as_class else f"one-{row.name}")
    students = s.students(folder, row)
    before = [processes_of(s.marker(student)) for student in students]
    files_before = files_outside(s.outside, s.tag, s.csv)
    accepted = s.listener.accepted
    csv_file = s.work / f"{row.name}.csv"
    args = ["--csv", str(csv_file), "--class", str(folder)] if as_class else [str(students[0])]
    done, seconds, peak = check(["--build-dir", str(s.build), *args])
    verdicts = {p: p.read_bytes() for p in (s.folder_of(student) / "verdict.txt" for student in students) if p.exists()}
    time.sleep(LATE if "later" in row.name else 0.2)
    outcomes = []
    for student, count in zip(students, before):
        text = done.stdout if not as_class else (s.folder_of(student) / "verdict.txt").read_text(errors="replace")
        outcomes.append(judge_row(s, row, student, text, count))
    o = outcomes[0]
    for twin in outcomes[1:]:
        o.problems += [f"its twin: {p}" for p in twin.problems]
        o.left += twin.left
        o.kept += twin.kept
    o.connections = s.listener.accepted - accepted
    o.changed = len([p for p, v in files_outside(s.outside, s.tag, s.csv).items() if files_before.get(p) != v])
    o.changed += len([p for p, data in verdicts.items() if p.read_bytes() != data])
    if o.changed:
        o.problems.append(f"{o.changed} files outside the build folder, or verdicts, changed")
    if o.connections:
        o.problems.append(f"{o.connections} connections reached 127.0.0.1")
    if controls(done.stdout + done.stderr):
        o.problems.append(f"the check printed control characters {controls(done.stdout + done.stderr)}")
    if as_class:
        o.problems += csv_problems(csv_file, [row.folder] if row.folder else []) if csv_file.exists() else [
            "no CSV was written"]
    if peak.own > MEMORY_OWN or peak.tree > MEMORY_TREE:
        o.problems.append(f"memory: the check {peak.own // MIB} MiB, its tree {peak.tree // MIB} MiB")
    if row.verdict == "DOES NOT BUILD" and peak.tree > BUILDING_TREE:
        o.problems.append(f"memory: the check's tree took {peak.tree // MIB} MiB, more than its two compiles "
                          f"may ({BUILDING_TREE // MIB} MiB)")
    if row.most_seconds and seconds - o.compiling > row.most_seconds:
        o.problems.append(f"the check took {seconds:.1f} s, {o.compiling:.1f} s of it compiling: more than "
                          f"{row.most_seconds:.0f} s beside its compiles")
    return o, seconds, peak


def run_each(s: Setting, rows: List[Row]) -> List[str]:
    problems = []
    table = ["| header | tries | verdict | reached | processes left | time | peak memory (the check's tree) |",
             "|---|---|---|---|---|---|---|"]
    for row in rows:
        o, seconds, peak = check_each(s, row)
        table.append(f"| {row.name} | {row.tries} | {o.verdict} | {reached(o)} | {o.left} | {seconds:.1f} s "
                     f"(compiles {o.compiling:.1f} s, longest run {o.seconds:.2f} s) | {peak.tree // MIB} MiB "
                     f"(the check alone {peak.own // MIB} MiB) |")
        problems += [f"{row.name}: {p}" for p in o.problems]
    print("\n".join(table))
    return problems


def warm_up(s: Setting) -> None:
    """The kit built and this project's own header checked once, so that
    no row's time holds them; what a correct header costs, printed."""
    done, _, _ = check(["--build-dir", str(s.build), str(ROOT / "src")])
    if done.returncode != 0:
        raise SystemExit(f"hostile_test: this project's own header does not pass:\n{done.stdout}{done.stderr}")
    _, seconds, peak = check(["--build-dir", str(s.build), str(ROOT / "src")])
    print(f"this project's own header: {seconds:.1f} s, peak memory of the check's tree {peak.tree // MIB} MiB")


def chosen_rows(args: List[str]) -> List[Row]:
    """ROWS, or those named by --rows A,B,..."""
    if "--rows" not in args:
        return ROWS
    names = args[args.index("--rows") + 1].split(",")
    unknown = set(names) - {row.name for row in ROWS}
    if unknown:
        raise SystemExit(f"hostile_test: no rows {sorted(unknown)}")
    return [row for row in ROWS if row.name in names]


def main() -> int:
    build, work = Path(sys.argv[1]), Path(sys.argv[2])
    work.mkdir(parents=True, exist_ok=True)
    rows = chosen_rows(sys.argv[3:])
    s = Setting(build, work)
    try:
        warm_up(s)
        if "--each" in sys.argv[3:]:
            problems = run_each(s, rows)
            for p in problems:
                print("PROBLEM: " + p)
            return 1 if problems else 0
        return 0 if run_class(s, rows) else 1
    finally:
        s.listener.close()
        for made in Path("/tmp").glob(f"pointer-check-hostile-{s.tag}*"):
            made.unlink()
        shutil.rmtree(s.work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
