#!/usr/bin/env python3
"""Shows that the build itself refuses an include against the direction of the layers.

Each case plants a file with one #include into a folder of sim/: it is compiled with the compile
command the build uses for a source of that folder (from compile_commands.json), so with exactly
the include roots that folder's target has. An include of a folder the target does not link
must fail with the compiler's "No such file" error; the controls, includes the target does
link, must compile, so that a refusal is the include's and not a broken command's. Prints each
case with what the compiler said, and fails if one goes the other way.

usage: build_refuses_includes.py BUILD_DIR
"""

import json
import os
import shlex
import subprocess
import sys
import tempfile

# (folder, include, refused): the core reaching up, models sideways, front ends past the
# board's facade or into each other, and controls that the target links.
CASES = [
    ("core", "board/board.hpp", True),
    ("core", "chip/gpio.hpp", True),
    ("devices", "core/cpu.hpp", True),
    ("chip", "devices/hd44780.hpp", True),
    ("scenario", "core/cpu.hpp", True),
    ("scenario", "elf/elf.hpp", True),
    ("gdb", "tui/view.hpp", True),
    ("vcd", "devices/hd44780.hpp", True),
    ("bus", "time/scheduler.hpp", False),
    ("core", "bus/bus.hpp", False),
    ("scenario", "board/board.hpp", False),
    ("gdb", "board/board.hpp", False),
]


def command_for(entries, sim, folder):
    """The compile command of the first source of sim/FOLDER (not of its tests), as a list."""
    prefix = os.path.join(sim, folder) + os.sep
    for e in sorted(entries, key=lambda e: e["file"]):
        path = os.path.realpath(os.path.join(e["directory"], e["file"]))
        if path.startswith(prefix) and os.sep + "test" + os.sep not in path[len(prefix) - 1:]:
            args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
            return e["directory"], path, args
    return None


def planted_command(args, source, planted):
    """The command compiling `planted` instead of `source`, checking syntax only, writing nothing."""
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        is_source = not a.startswith("-") and os.path.realpath(a) == source
        out.append(planted if is_source else a)
    return out + ["-fsyntax-only"]


def main():
    build = sys.argv[1]
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    here = os.path.dirname(os.path.abspath(__file__))
    sim = os.path.realpath(os.path.join(here, "..", "..", "sim"))
    wrong = 0
    with tempfile.TemporaryDirectory() as tmp:
        for folder, include, refused in CASES:
            found = command_for(entries, sim, folder)
            if found is None:
                print(f"FAIL sim/{folder}: no source of the folder in {build}/compile_commands.json")
                wrong += 1
                continue
            directory, source, args = found
            planted = os.path.join(tmp, f"planted_in_{folder}.cpp")
            with open(planted, "w", encoding="utf-8") as f:
                f.write(f'#include "{include}"\n')
            run = subprocess.run(planted_command(args, source, planted), cwd=directory,
                                 capture_output=True, text=True, check=False)
            said = (run.stdout + run.stderr).strip()
            error = next((line for line in said.splitlines() if "error" in line), said)
            missing = run.returncode != 0 and f"{include}: No such file" in said
            if refused and missing:
                print(f"refused  sim/{folder} #include \"{include}\": "
                      f"{error.replace(tmp + os.sep, '')}")
            elif not refused and run.returncode == 0:
                print(f"compiles sim/{folder} #include \"{include}\" (its target links it)")
            else:
                print(f"FAIL sim/{folder} #include \"{include}\": expected it "
                      f"{'refused for a missing file' if refused else 'to compile'}, got exit "
                      f"{run.returncode}:\n{said}")
                wrong += 1
    print(f"build include roots: {len(CASES)} planted includes, {wrong} not as expected")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
