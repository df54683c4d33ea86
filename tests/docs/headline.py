"""Checks that the headline in docs/performance.md is the one at the head
of bench/results.md, byte for byte: bench/run writes both from one run, so
a hand edit of either, or results from another run committed without its
headline, shows here.

  python3 tests/docs/headline.py SOURCE_DIR
"""
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(sys.argv[1]) / "bench"))
from headline import BEGIN, END  # noqa: E402


def block(path):
    """The text between the markers, or why there is none."""
    text = path.read_text(encoding="utf-8")
    if text.count(BEGIN) != 1 or text.count(END) != 1:
        return None, f"{path}: not one pair of headline markers"
    start, end = text.index(BEGIN) + len(BEGIN), text.index(END)
    if end < start:
        return None, f"{path}: the headline's end marker comes first"
    return text[start:end], None


def main(root):
    docs, results = (Path(root) / "docs" / "performance.md",
                     Path(root) / "bench" / "results.md")
    problems = []
    got = {}
    for path in (docs, results):
        got[path], problem = block(path)
        if problem:
            problems.append(problem)
    if not problems:
        if not got[results].strip():
            problems.append(f"{results}: the headline is empty")
        elif got[docs] != got[results]:
            problems.append(f"{docs}: its headline is not the one of "
                            f"{results}; run bench/run, or copy the block "
                            "over whole")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
