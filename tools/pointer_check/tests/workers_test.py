"""A class checked in parts, without a build: how -j is shared among the
parts, and what the check makes of what its parts write and of how they
end, with parts that are small programs of this test (each serving its
students as a real part does, through workers.serve_part).

  workers_test.py
"""
import sys
import textwrap
import threading
import unittest
from pathlib import Path
from typing import Dict, List

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1]))
from pointer_check import junit, workers  # noqa: E402


class JobsAreSharedAmongParts(unittest.TestCase):
    CASES = [  # (students, -j, the -j of each part)
        (1, 15, [15]),
        (7, 15, [15]),  # fewer than two parts' worth: this process alone
        (9, 15, [8, 7]),
        (40, 15, [3, 3, 3, 2, 2, 2]),  # no more than MOST_PARTS
        (40, 2, [1, 1]),  # no part without a slot of its own
        (40, 1, [1]),
    ]

    def test_shares(self) -> None:
        for students, jobs, expected in self.CASES:
            with self.subTest(students=students, jobs=jobs):
                shares = workers.shares(students, jobs)
                self.assertEqual(shares, expected)
                self.assertEqual(sum(shares), jobs)


# A part: checks its students by writing a result for each key that does not
# start with "lost", says something on its standard output as a careless
# check might, and ends with the status given on its command line.
PART = textwrap.dedent("""\
    import os
    import sys
    sys.path.insert(0, {tools!r})
    from pointer_check import junit, workers
    from pointer_check.submissions import Found, Student
    from pathlib import Path

    def check(chosen, finished):
        print("a line that is not a result")
        for s in chosen:
            if not s.key.startswith("lost"):
                finished(workers.Result(s.key, {{"verdict": "PASS", "student": s.name}},
                                        junit.Student(s.name, None, None), None))

    keys = ["ann", "bo", "lost cy", "dee", "lost eve"]
    students = [Student(k, k, Path(k), Found(None)) for k in keys]
    workers.serve_part(students, check)
    if sys.argv[1] == "kill":
        os.kill(os.getpid(), 9)
    sys.exit(int(sys.argv[1]))
    """)


class PartsReportEveryStudent(unittest.TestCase):
    def run_parts(self, ending: str, keys: List[str], jobs: List[int]) -> Dict[str, str]:
        got: Dict[str, str] = {}
        lock = threading.Lock()

        def finished(result: workers.Result) -> None:
            with lock:
                self.assertNotIn(result.key, got, "a student's result came twice")
                got[result.key] = result.row["verdict"]

        def failed(key: str, why: str) -> workers.Result:
            return workers.Result(key, {"verdict": f"CHECK ERROR: {why}"}, junit.Student(key, None, None), None)

        command = [sys.executable, "-c", PART.format(tools=str(HERE.parents[1])), ending]
        self.broken = workers.check_in_parts(command, keys, jobs, finished, failed)
        return got

    def test_each_result_arrives_once_whatever_else_a_part_writes(self) -> None:
        got = self.run_parts("0", ["ann", "bo", "dee"], [2, 1])
        self.assertEqual(got, {"ann": "PASS", "bo": "PASS", "dee": "PASS"})
        self.assertIsNone(self.broken)

    def test_a_student_without_a_result_is_the_checks_error(self) -> None:
        cases = [  # (how the part ends, what the check says of it)
            ("1", "it exited with status 1"),
            ("0", "it exited with status 0"),
            ("kill", "it was killed by signal 9"),
        ]
        for ending, said in cases:
            with self.subTest(ending=ending):
                got = self.run_parts(ending, ["ann", "lost cy", "bo", "lost eve"], [1, 1])
                self.assertEqual(got, {"ann": "PASS", "bo": "PASS", "lost cy": f"CHECK ERROR: {said}",
                                       "lost eve": f"CHECK ERROR: {said}"})

    def test_a_part_whose_runs_left_processes_breaks_the_check(self) -> None:
        got = self.run_parts(str(workers.PROCESSES_LEFT), ["ann", "bo"], [1, 1])
        self.assertEqual(got, {"ann": "PASS", "bo": "PASS"})
        self.assertEqual(self.broken, "processes of the students' runs are still alive")


if __name__ == "__main__":
    unittest.main()
