#!/usr/bin/env python3
"""The numbers README.md (and docs/web-interface.md) state, against the tree they describe.

Counts that can be read off the tree must match it: the run list's packages exactly, the
command count and the program version exactly where stated exactly; the build's step
counts, which move with every source file, within 10 % of what the configured build
tree would run. A number the documents no longer state fails too, so a rewording is
seen here rather than left unchecked.

    readme_numbers_test.py SOURCE_DIR BUILD_DIR NINJA

Without Ninja as the build tree's generator the step counts cannot be read: every other
number is still checked, and the test then reports itself skipped (exit 77).
"""
import os
import re
import subprocess
import sys

SKIPPED = 77
STEP_TOLERANCE = 0.10

failures = []


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def number(text):
    return int(text.replace(",", ""))


def stated(document, name, pattern):
    """Every match of `pattern` (its groups) in the document, a space matching any line
    break; a missing statement fails."""
    found = re.findall(pattern.replace(" ", r"\s+"), document)
    if not found:
        failures.append(f"{name} no longer states a number matching /{pattern}/: reword it back or change this test")
    return found


def listed_packages(path):
    """The packages a list names, read as scripts/setup.sh reads it."""
    names = []
    for line in read(path).splitlines():
        line = re.sub(r"#.*", "", line)
        line = re.sub(r"\s", "", line)
        if line:
            names.append(line)
    return names


def exactly(what, says, actual):
    if says != actual:
        failures.append(f"{what}: the document says {says}, the tree has {actual}")


def roughly(what, says, actual):
    if abs(says - actual) > STEP_TOLERANCE * actual:
        failures.append(f"{what}: the document says {says}, the build tree has {actual} "
                        f"(more than {STEP_TOLERANCE:.0%} apart): write about {round(actual, -1):,}")


def ninja_steps(ninja, build_dir, *targets):
    """The commands a cold build of `targets` (default: all) runs, as Ninja counts its steps."""
    out = subprocess.run([ninja, "-C", build_dir, "-t", "commands", *targets], check=True, capture_output=True,
                         text=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


def main():
    if len(sys.argv) != 4:
        sys.stderr.write("usage: readme_numbers_test.py SOURCE_DIR BUILD_DIR NINJA\n")
        return 2
    source, build, ninja = sys.argv[1:]
    readme = read(os.path.join(source, "README.md"))
    web = read(os.path.join(source, "docs/web-interface.md"))

    packages = len(listed_packages(os.path.join(source, "scripts/packages-run.txt")))
    for says in stated(readme, "README.md", r"`scripts/packages-run\.txt`: (\d+) packages"):
        exactly("packages in scripts/packages-run.txt", number(says), packages)

    declarations = read(os.path.join(source, "src/bridge/command_declarations.h"))
    commands = int(re.search(r"kCommandCount = (\d+);", declarations).group(1))
    for says in stated(readme, "README.md", r"about (\d+) named commands"):
        roughly("commands", number(says), commands)
    for says in stated(web, "docs/web-interface.md", r"The host answers (\d+) commands"):
        exactly("commands", number(says), commands)

    config = read(os.path.join(source, "src/app_context/app_config.h"))
    version = re.search(r'kAppVersion = "([^"]+)"', config).group(1)
    for pattern in (r"vorn-desktop_([\d.]+)_amd64\.deb", r"vorn-desktop-([\d.]+)-1\.x86_64\.rpm",
                    r"Vorn-([\d.]+)-x86_64\.AppImage"):
        for says in stated(readme, "README.md", pattern):
            exactly(f"the version in the package name /{pattern}/", says, version)

    host_claims = stated(readme, "README.md", r"about ([\d,]+) of the build's ([\d,]+) steps")
    all_claims = stated(readme, "README.md", r"all ([\d,]+) steps")
    skipped = None
    if not os.path.exists(os.path.join(build, "build.ninja")):
        skipped = f"{build} is not a Ninja build tree, so the step counts were not checked"
    else:
        host_steps = ninja_steps(ninja, build, "vorn-desktop")
        all_steps = ninja_steps(ninja, build)
        for host, whole in host_claims:
            roughly("steps of the host-only build", number(host), host_steps)
            roughly("steps of the whole build", number(whole), all_steps)
        for whole in all_claims:
            roughly("steps of the whole build", number(whole), all_steps)
        print(f"build tree: {host_steps} steps for the host alone, {all_steps} in all")

    print(f"tree: {packages} run packages, {commands} commands, version {version}")
    if failures:
        for failure in failures:
            sys.stderr.write("FAIL: " + failure + "\n")
        return 1
    if skipped:
        print("SKIPPED: " + skipped)
        return SKIPPED
    print("every number the documents state matches the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
