#!/usr/bin/env python3
"""Checks the relative links of README.md and docs/*.md: every link and picture names a file or
folder of the checkout, every `#anchor` a heading of its page, and every page below docs/ is
linked from README.md or from a page that is. A failure names the page and line.
usage: doc_links.py CHECKOUT
"""

import pathlib
import re
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"(`+).*?\1")


def plain_text(page, blank_code_spans=True):
    """The page with its fenced code blocks emptied and its code spans blanked, line for line, so
    a link that spans lines is found and numbers stay those of the page."""
    fence = None
    lines = []
    for line in page.read_text(encoding="utf-8").splitlines():
        opener = re.match(r"^\s{0,3}(```+|~~~+)", line)
        if fence:
            if opener and opener.group(1)[0] == fence[0] and len(opener.group(1)) >= len(fence):
                fence = None
            lines.append("")
            continue
        if opener:
            fence = opener.group(1)
            lines.append("")
            continue
        if blank_code_spans:
            line = CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)
        lines.append(line)
    return "\n".join(lines)


def anchors(page):
    """The anchors of the page's headings, as GitHub makes them (with -1, -2 for repeats)."""
    seen = {}
    found = set()
    for line in plain_text(page, blank_code_spans=False).split("\n"):
        heading = HEADING.match(line)
        if not heading:
            continue
        text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading.group(2))  # a link's text only
        slug = re.sub(r"[^\w\- ]", "", text.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def links(page):
    """(line number, target) of every link and picture of the page."""
    text = plain_text(page)
    for match in LINK.finditer(text):
        yield text.count("\n", 0, match.start()) + 1, match.group(1)
    for number, line in enumerate(text.split("\n"), 1):
        reference = REFERENCE.match(line)
        if reference:
            yield number, reference.group(1)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = pathlib.Path(sys.argv[1]).resolve()
    readme = root / "README.md"
    pages = [readme] + sorted((root / "docs").rglob("*.md"))
    problems = []
    linked = {readme}
    graph = {}
    checked = 0
    for page in pages:
        name = page.relative_to(root).as_posix()
        graph[page] = set()
        for number, target in links(page):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue  # a web address or mail: not checked here
            checked += 1
            path, _, anchor = target.partition("#")
            file = (page.parent / path).resolve() if path else page
            if not file.exists():
                problems.append(f"{name}:{number}: {target}: no such file")
                continue
            if root not in file.parents and file != root:
                problems.append(f"{name}:{number}: {target}: outside the checkout")
                continue
            if file.suffix == ".md":
                graph[page].add(file)
            if anchor and file.suffix == ".md" and anchor not in anchors(file):
                problems.append(f"{name}:{number}: {target}: {file.relative_to(root).as_posix()} "
                                f"has no heading with the anchor #{anchor}")
    todo = [readme]
    while todo:
        for page in graph.get(todo.pop(), ()):
            if page not in linked:
                linked.add(page)
                todo.append(page)
    for page in pages:
        if page not in linked:
            problems.append(f"{page.relative_to(root).as_posix()}: no page links to it, starting "
                            "from README.md")
    for problem in problems:
        print(f"FAIL {problem}")
    print(f"{checked} relative links of {len(pages)} pages checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
