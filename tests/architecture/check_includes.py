#!/usr/bin/env python3
"""Checks every #include of the virtual board against the allowed direction of the layers.

Each folder of sim/ is one layer; a file may include its own folder and the folders its layer
may use. A unit test (sim/X/test/) may also include what its folder may. The fuzzers (fuzz/) and
the benchmarks (bench/) beside sim/ are layers of their own. Prints each include that runs the
wrong way with file and line, and fails if there is one.

usage: check_includes.py SIM_DIR [--plant FOLDER:INCLUDE]
  --plant  checks as if the first file of FOLDER (a folder of sim/, or fuzz or bench) also had
           `#include "INCLUDE"` (to show that the check catches a wrong include)
"""

import os
import re
import sys

FRONT = {"board", "time", "version", "text", "file"}
# Folder -> the folders it may include besides itself (the table of the architecture).
ALLOWED = {
    "time": set(),
    "version": set(),
    "text": set(),
    "file": set(),
    "bus": {"time"},
    "core": {"bus", "time"},
    "elf": {"file"},
    "chip": {"bus", "time"},
    "devices": {"bus", "time"},
    "board": {"core", "elf", "chip", "devices", "bus", "time"},
    # Front ends use the board's public header and facade; each other only where named here.
    # pictures of the screen for failed cases; the history for going back from a failure
    "scenario": FRONT | {"picture", "history"},
    # Time travel runs the board through its facade; front ends may use it.
    "history": {"board", "time"},
    "gdb": FRONT | {"scenario", "history"},  # monitor words: texts and screens as scripts write them
    "vcd": FRONT,
    "pty": FRONT,
    "tui": FRONT,
    "picture": FRONT,
    "measure": FRONT | {"scenario"},  # the runner's board, telling the recorder of inputs
    "web": FRONT | {"picture"},  # the PNG renderer's look and font, and /screen.png
    "svd": FRONT,
    # The live program and trivane-sim tie everything together.
    "live": None,
    "app": None,
    # Core instruction tests and the differential checks against Unicorn, on the chip's memory
    # map.
    "test": {"core", "elf", "bus", "time", "chip"},
}
# The folders beside sim/ whose includes are checked too, each one layer.
BESIDE = {
    # Each fuzzer drives one parser of outside input with what that parser needs.
    "fuzz": {"scenario", "gdb", "elf", "board", "bus", "time"},
    # Speed figures of the core, the board, the history and the measures (the differential
    # harness of sim/test runs the image against Unicorn).
    "bench": {"board", "core", "chip", "elf", "bus", "time", "history", "measure", "test"},
}
ALLOWED.update(BESIDE)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def sources(top, prefix):
    """The C++ files under `top`, as paths that start with `prefix` (sorted)."""
    files = []
    for dirpath, _, names in os.walk(top):
        for name in names:
            if name.endswith((".cpp", ".hpp", ".h", ".cc")):
                files.append(os.path.join(prefix, os.path.relpath(os.path.join(dirpath, name), top)))
    return sorted(files)


def check(sim, planted=None):
    """Checks sim/ and the folders of BESIDE next to it; paths in messages from the checkout."""
    problems = []
    checkout = os.path.dirname(os.path.abspath(sim))
    files = []
    for beside in sorted(BESIDE):
        files += sources(os.path.join(checkout, beside), beside)
    files += sources(sim, "sim")
    for path in files:
        parts = path.split(os.sep)
        # sim/<layer>/... or <layer>/... beside sim/
        layer = parts[1] if parts[0] == "sim" else parts[0]
        rel = os.path.join(*parts[1:])
        if layer not in ALLOWED:
            problems.append(f"{path}: the folder '{layer}' has no row in the allowed table")
            continue
        allowed = ALLOWED[layer]
        full = os.path.join(sim, rel) if parts[0] == "sim" else os.path.join(checkout, path)
        lines = open(full, encoding="utf-8", errors="replace").read().splitlines()
        if planted and planted[0] == layer and planted[2] is None:
            lines = [f'#include "{planted[1]}"'] + lines
            planted[2] = path
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue  # same-folder or generated headers
            target = m.group(1).split("/")[0]
            if allowed is None or target == layer or target in allowed:
                continue
            if target not in ALLOWED:
                continue  # not a folder of sim/ (a library's own path)
            problems.append(f"{path}:{number}: {layer}/ may not include {m.group(1)} "
                            f"({layer} may use: {', '.join(sorted(allowed)) or 'nothing'})")
    return files, problems


def main():
    args = sys.argv[1:]
    planted = None
    if "--plant" in args:
        i = args.index("--plant")
        folder, include = args[i + 1].split(":", 1)
        planted = [folder, include, None]
        del args[i:i + 2]
    sim = args[0]
    files, problems = check(sim, planted)
    if planted and planted[2] is None:
        print(f"check_includes: no file in {planted[0]} to plant the include in")
        return 2
    for p in problems:
        print(p)
    print(f"includes: {len(files)} files checked, {len(problems)} against the direction")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
