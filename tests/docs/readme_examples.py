#!/usr/bin/env python3
"""Runs every command of the README's marked example blocks from the checkout's root, as typed.

A block is marked by the line `<!-- README examples: ... -->` right before its fence. Each line of
the block is one command; a comment after two blanks and `#` is not part of it. A command passes
when it exits 0. usage: readme_examples.py CHECKOUT
"""

import subprocess
import sys

MARK = "<!-- README examples:"


def examples(readme):
    lines = open(readme, encoding="utf-8").read().splitlines()
    found = []
    for i, line in enumerate(lines):
        if not line.startswith(MARK):
            continue
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            sys.exit(f"{readme}:{i + 1}: the example mark is not followed by a code block")
        j = i + 2
        while j < len(lines) and not lines[j].startswith("```"):
            command = lines[j].split("  #", 1)[0].strip()
            if command and not command.startswith("#"):
                found.append((j + 1, command))
            j += 1
    return found


def main():
    root = sys.argv[1]
    readme = f"{root}/README.md"
    cases = examples(readme)
    if not cases:
        print(f"FAIL: {readme} has no marked example blocks")
        return 1
    failed = 0
    for line, command in cases:
        try:
            run = subprocess.run(["bash", "-c", command], cwd=root, capture_output=True, text=True,
                                 timeout=300, stdin=subprocess.DEVNULL)
            code, out = run.returncode, run.stdout + run.stderr
        except subprocess.TimeoutExpired:
            code, out = "timeout", ""
        if code == 0:
            print(f"ok   README.md:{line}: {command}")
        else:
            failed += 1
            print(f"FAIL README.md:{line}: {command} (exit {code})\n{out[-3000:]}")
    print(f"{len(cases) - failed} of {len(cases)} README examples ran as typed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
