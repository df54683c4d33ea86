"""Checks that every relative link of the README and of docs/ resolves.

A link names a file or folder of the tree, and its #anchor, if any, names a
heading of that Markdown file (or of the file itself), made into an anchor
as GitHub makes one: the heading's text in lower case, without punctuation
but '-' and '_', spaces as '-', and '-1', '-2', ... after a repeated one.
Links with a scheme (https:, mailto:) are left alone. Fenced code blocks
and code spans hold no links.

  python3 tests/docs/links.py SOURCE_DIR
"""
import html
import re
import sys
from pathlib import Path

FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HTML_LINK = re.compile(r"""<(?:a|img)\s[^>]*?(?:href|src)\s*=\s*["']([^"']+)["']""")
HTML_ID = re.compile(r"""<a\s[^>]*?(?:id|name)\s*=\s*["']([^"']+)["']""")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def prose_lines(text):
    """(line number, line) of the lines outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        m = FENCE.match(line)
        if m:
            if fence is None:
                fence = m.group(1)
            elif line.strip().startswith(fence):
                fence = None
            continue
        if fence is None:
            yield number, line


def slug(heading):
    """The anchor GitHub gives a heading of this Markdown text."""
    text = CODE_SPAN.sub(lambda m: m.group(2), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # links: their text
    text = re.sub(r"<[^>]+>", "", text)                       # HTML tags
    text = html.unescape(text)
    text = re.sub(r"(\*+|(?<!\w)_+|_+(?!\w))", "", text)      # emphasis marks
    text = text.strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path, cache={}):
    """The anchors that the headings and <a id> of the file give."""
    if path not in cache:
        found, seen = set(), {}
        for _, line in prose_lines(path.read_text(encoding="utf-8")):
            m = HEADING.match(line)
            if m:
                s = slug(m.group(2))
                n = seen.get(s, 0)
                seen[s] = n + 1
                found.add(s if n == 0 else f"{s}-{n}")
            found.update(HTML_ID.findall(line))
        cache[path] = found
    return cache[path]


def check(path, root):
    """One line per link of the file that does not resolve."""
    problems = []
    for number, line in prose_lines(path.read_text(encoding="utf-8")):
        line = CODE_SPAN.sub("code", line)
        for target in LINK.findall(line) + HTML_LINK.findall(line):
            if SCHEME.match(target):
                continue
            where = f"{path.relative_to(root)}:{number}: {target}"
            name, _, anchor = target.partition("#")
            dest = (path.parent / name).resolve() if name else path
            if root not in dest.parents and dest != root:
                problems.append(f"{where}: outside the tree")
            elif not dest.exists():
                problems.append(f"{where}: no such file")
            elif anchor and dest.suffix != ".md":
                problems.append(f"{where}: an anchor into a file without headings")
            elif anchor and anchor not in anchors(dest):
                problems.append(f"{where}: no heading gives #{anchor}")
    return problems


def main():
    root = Path(sys.argv[1]).resolve()
    files = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    problems = [p for f in files for p in check(f, root)]
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"links: every link of {len(files)} files resolves")


if __name__ == "__main__":
    main()
