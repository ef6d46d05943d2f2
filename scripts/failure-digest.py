#!/usr/bin/env python3
"""The failures and skips of the last ctest run, in short, from Testing/Temporary/LastTest.log.

ctest prints each failed test's whole output, where a test's own failure lines
drown in the log lines of the libraries it drives. This prints, for every test
that did not pass, only the lines that say why: googletest's failures with the
lines that follow them, and the signs of a crash or a hang; then every skipped
test with the reasons its skips gave.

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
    """(test name, output lines, "passed" | "failed" | "skipped") for every test in the log."""
    name, output, inside, status = None, [], False, None
    log = iter(log)
    for line in log:
        started = re.match(r"\d+/\d+ Testing: (\S+)", line)
        if started:
            name, output, inside, status = started.group(1), [], False, None
        elif line == "Output:":
            inside = True
            next(log, None)  # the rule under it
        elif line == "<end of output>":
            inside = False
        elif inside:
            output.append(line)
        elif line in ("Test Passed.", "Test Failed."):
            status = "passed" if line == "Test Passed." else "failed"
        elif line.startswith("Skip regular expression found") or line.startswith("SKIP_RETURN_CODE="):
            status = "skipped"
        elif name and re.match(r'"\S+" end time:', line):
            yield name, output, status or "failed"
            name = None


def skip_reasons(output):
    """What each skipped googletest case said: the lines between "...: Skipped" and its "[  SKIPPED ]"."""
    reasons, current = [], None
    for line in output:
        if line.endswith(": Skipped"):
            current = []
        elif current is not None and line.startswith("[  SKIPPED ]"):
            reasons.append(f"{line[len('[  SKIPPED ] '):].strip()}: {' '.join(part for part in current if part) or '(no reason given)'}")
            current = None
        elif current is not None:
            current.append(line.strip())
    return reasons or ["(no reason in its output)"]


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
    tests = list(sections(lines))
    failed = [(name, output) for name, output, status in tests if status == "failed"]
    skipped = [(name, output) for name, output, status in tests if status == "skipped"]
    if failed:
        print("\nThe failures, in short:")
        for name, output in failed:
            print(f"== {name}")
            for line in digest(output):
                print(f"   {line[:300]}")
    if skipped:
        print("\nSkipped:")
        for name, output in skipped:
            print(f"== {name}")
            for reason in skip_reasons(output)[:LINES_PER_TEST]:
                print(f"   {reason[:300]}")


if __name__ == "__main__":
    main()
