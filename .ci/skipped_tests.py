#!/usr/bin/env python3
"""Fails when a test run skipped a test, so that CI never hides one.

    .ci/skipped_tests.py JUNIT_FILE...

Each file is ctest's JUnit report (the test presets write junit.xml in
their build folder). A test that was skipped, disabled or not run counts.
"""
import sys
import xml.etree.ElementTree as ElementTree


def reason(case: ElementTree.Element, skipped: ElementTree.Element) -> str:
    """GoogleTest's reason for a skip (the lines after "Skipped" in its
    output), else ctest's."""
    output = case.findtext("system-out") or ""
    _, marker, after = output.partition(": Skipped\n")
    if marker:
        return " ".join(after.split("[  SKIPPED ]")[0].split())
    return skipped.get("message", "")


def skipped_tests(report: str) -> list[tuple[str, str]]:
    """The tests of a JUnit report that did not run, each with its reason."""
    root = ElementTree.fromstring(report)
    return [
        (case.get("name", "?"), reason(case, skipped))
        for case in root.iter("testcase")
        for skipped in case.findall("skipped")
    ]


def main(paths: list[str]) -> int:
    failed = False
    for path in paths:
        try:
            with open(path, encoding="utf-8") as report:
                skipped = skipped_tests(report.read())
        except (OSError, ElementTree.ParseError) as error:
            print(f"ci: no test report in {path}: {error}")
            failed = True
            continue
        for name, reason in skipped:
            print(f"ci: skipped, which CI counts as a failure: {name} ({reason})")
        failed = failed or bool(skipped)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
