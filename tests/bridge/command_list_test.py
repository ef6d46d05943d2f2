#!/usr/bin/env python3
"""The command list the build writes for web-interface authors (build/docs/commands.md)
against the declaration list it comes from, read here on its own: one row per declared
command, in order, with the same kind, owner and keyed arguments, and window labels
taken from the access table's window sets.

    command_list_test.py SOURCE_DIR COMMANDS_MD
"""
import re
import sys

KINDS = {"S": "sync", "B": "blocking", "C": "constant", "I": "inline", "A": "async",
         "N": "async, no arguments"}
WINDOWS = {"main", "chat-popout-*", "dm-popout-*", "portal-popout-*", "studio", "youtube-player-*"}


def declarations(source_dir):
    text = open(f"{source_dir}/src/bridge/command_declarations.h").read()
    count = int(re.search(r"kCommandCount = (\d+);", text).group(1))
    rows = re.findall(r'^\s*\{"([a-z0-9_]+)", ([SBCIAN]), (\d+), "([^"]*)"\},$', text, re.M)
    return count, rows


def keyed(params):
    """The keys a page passes, with "?" on optional ones."""
    keys = []
    for token in params.split():
        if "@" in token or token == "...":
            continue
        key, _, kind = token.partition(":")
        keys.append(key + ("?" if kind.endswith("?") else ""))
    return keys


def main():
    source_dir, listing = sys.argv[1], sys.argv[2]
    count, decls = declarations(source_dir)
    failures = []
    if count != 267 or len(decls) != 267:
        failures.append(f"expected 267 declarations, the header has {len(decls)} rows and says {count}")
    rows = []
    for line in open(listing):
        if not line.startswith("| `"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split(" | ")]
        rows.append(cells)
    if len(rows) != len(decls):
        failures.append(f"{len(rows)} rows in {listing} for {len(decls)} declarations")
    for (name, kind, owner, params), cells in zip(decls, rows):
        if len(cells) != 5:
            failures.append(f"{name}: row has {len(cells)} cells: {cells}")
            continue
        got_name, got_kind, got_args, got_owner, got_windows = cells
        if got_name != f"`{name}`":
            failures.append(f"row for {name} is {got_name}")
            continue
        if got_kind != KINDS[kind]:
            failures.append(f"{name}: kind {got_kind}, declared {KINDS[kind]}")
        if got_owner.split(" ", 1)[0] != owner:
            failures.append(f"{name}: owner {got_owner}, declared {owner}")
        listed = re.findall(r"`([A-Za-z0-9_]+\??): [^`]+`", got_args)
        if listed != keyed(params):
            failures.append(f"{name}: arguments {listed}, declared {keyed(params)}")
        if ("..." in params.split()) != ("…" in got_args):
            failures.append(f"{name}: further keys not shown as declared")
        if ("@body" in params.split()) != ("(request body)" in got_args):
            failures.append(f"{name}: the request body not shown as declared")
        labels = re.findall(r"`([^`]+)`", got_windows)
        if not labels or not set(labels) <= WINDOWS:
            failures.append(f"{name}: windows {got_windows}")
        if name.startswith("peerweave_tor_") and labels != ["main"]:
            failures.append(f"{name}: a Peerweave Tor command for {labels}, not main alone")
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print(f"{len(rows)} commands listed as declared")


if __name__ == "__main__":
    main()
