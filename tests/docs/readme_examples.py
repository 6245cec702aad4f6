#!/usr/bin/env python3
"""Runs every command of the marked example blocks of README.md and docs/*.md, as typed, from the
checkout's root.

A block is marked by the line `<!-- README examples: ... -->` right before its fence. Each line of
the block is one command (a line ending in a backslash goes on on the next one); a comment after
two blanks and `#` is not part of it. A command passes when it exits 0, or with N when its comment
starts with `exit N`, and leaves the checkout as it found it: no new file outside the ignored
build folder, no changed file. A failure names the page and line the command came from.
usage: readme_examples.py CHECKOUT
"""

import pathlib
import re
import subprocess
import sys

MARK = "<!-- README examples:"


def pages(root):
    """README.md and every markdown page below docs/, in a fixed order."""
    return [root / "README.md"] + sorted((root / "docs").rglob("*.md"))


def examples(page, name):
    """(page name, line, command, expected exit code) of each command of the page's marked blocks."""
    lines = page.read_text(encoding="utf-8").splitlines()
    found = []
    for i, line in enumerate(lines):
        if not line.startswith(MARK):
            continue
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            sys.exit(f"{name}:{i + 1}: the example mark is not followed by a code block")
        j = i + 2
        command, start = "", 0
        while j < len(lines) and not lines[j].startswith("```"):
            text, _, comment = lines[j].partition("  #")
            text = text.strip()
            if not command:
                start = j + 1
            if text.endswith("\\"):
                command += text[:-1].rstrip() + " "
            elif command or (text and not text.startswith("#")):
                command += text
                expected = re.match(r"\s*exit (\d+)", comment)
                found.append((name, start, command, int(expected.group(1)) if expected else 0))
                command = ""
            j += 1
        if j >= len(lines):
            sys.exit(f"{name}:{i + 2}: the example block is not closed")
        if command:
            sys.exit(f"{name}:{start}: the example's last line ends in a backslash")
    return found


def checkout_state(root):
    """The checkout's changed and untracked files with their modification times (so an untracked
    file that was there before and is written again counts too), or None outside a git work
    tree."""
    try:
        run = subprocess.run(["git", "-C", str(root), "status", "--porcelain", "--untracked-files=all"],
                             capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    state = {}
    for entry in run.stdout.splitlines():
        try:
            state[entry] = (root / entry[3:]).stat().st_mtime_ns
        except OSError:
            state[entry] = None
    return state


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = pathlib.Path(sys.argv[1]).resolve()
    cases = []
    for page in pages(root):
        cases += examples(page, page.relative_to(root).as_posix())
    if not cases:
        print(f"FAIL: no page of {root} has a marked example block")
        return 1
    state = checkout_state(root)
    if state is None:
        print(f"note: {root} is not a git work tree; files the examples leave are not checked")
    failed = 0
    for name, line, command, expected in cases:
        try:
            run = subprocess.run(["bash", "-c", command], cwd=root, capture_output=True, text=True,
                                 timeout=300, stdin=subprocess.DEVNULL)
            code, out = run.returncode, run.stdout + run.stderr
        except subprocess.TimeoutExpired:
            code, out = "timeout", ""
        problem = None
        if code != expected:
            problem = f"exit {code}, expected {expected}"
        if state is not None:
            now = checkout_state(root)
            # A new entry, or an untracked file written again; a file already changed by hand
            # may change on while the examples run.
            left = sorted(entry for entry in now if entry not in state
                          or (entry.startswith("??") and state[entry] != now[entry]))
            if left:
                problem = (problem + "; " if problem else "") + \
                    "left in the checkout: " + ", ".join(entry[3:] for entry in left)
            state = now
        if problem is None:
            note = f"  (exit {expected}, as expected)" if expected else ""
            print(f"ok   {name}:{line}: {command}{note}", flush=True)
        else:
            failed += 1
            print(f"FAIL {name}:{line}: {command} ({problem})\n{out[-3000:]}", flush=True)
    files = len({name for name, *_ in cases})
    print(f"{len(cases) - failed} of {len(cases)} examples of {files} pages ran as typed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
