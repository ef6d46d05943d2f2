#!/usr/bin/env python3
"""The failures of the last ctest run, in short, from Testing/Temporary/LastTest.log.

ctest prints each failed test's whole output, where a test's own failure lines
drown in the log lines of the libraries it drives. This prints, for every test
that did not pass, only the lines that say why: googletest's failures with the
lines that follow them, and the signs of a crash or a hang.

    failure-digest.py <build dir>
"""
import re
import sys
from pathlib import Path

LINES_PER_FAILURE = 8
LINES_PER_TEST = 40
CRASH = re.compile(r"terminate called|Segmentation fault|AddressSanitizer|runtime error:|Check failed|"
                   r"Fatal error|X Error of failed request")


def sections(log):
    """(test name, output lines, passed) for every test in the log."""
    name, output, inside = None, [], False
    log = iter(log)
    for line in log:
        started = re.match(r"\d+/\d+ Testing: (\S+)", line)
        if started:
            name, output, inside = started.group(1), [], False
        elif line == "Output:":
            inside = True
            next(log, None)  # the rule under it
        elif line == "<end of output>":
            inside = False
        elif inside:
            output.append(line)
        elif name and line in ("Test Passed.", "Test Failed."):
            yield name, output, line == "Test Passed."
            name = None


def digest(output):
    chosen = set()
    for index, line in enumerate(output):
        if line.endswith(": Failure"):
            chosen.update(range(index, min(index + LINES_PER_FAILURE, len(output))))
        elif line.startswith("[  FAILED  ]") and line.endswith(" ms)") or CRASH.search(line):
            chosen.add(index)
    picked = [output[index] for index in sorted(chosen)]
    if not picked:
        picked = ["(no failure line: a crash or a timeout? The output ended with:)"] + output[-10:]
    return picked[:LINES_PER_TEST]


def main():
    log_path = Path(sys.argv[1]) / "Testing" / "Temporary" / "LastTest.log"
    if not log_path.exists():
        return
    lines = log_path.read_text(errors="replace").splitlines()
    failed = [(name, output) for name, output, passed in sections(lines) if not passed]
    if not failed:
        return
    print("\nThe failures, in short:")
    for name, output in failed:
        print(f"== {name}")
        for line in digest(output):
            print(f"   {line[:300]}")


if __name__ == "__main__":
    main()
