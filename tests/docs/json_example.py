#!/usr/bin/env python3
"""docs/json.md's example is request-data's answer byte for byte.

Runs the doc's shell block as it stands, with the built page in place of
build/pages/cgi-bin/C/, and compares what it writes with the two header
lines the doc names and its JSON block. With --write, puts the answer in
the doc instead.

Usage: json_example.py SOURCE_DIR PAGES_DIR [--write]
"""
import difflib
import pathlib
import re
import subprocess
import sys

HEAD = "Cache-Control: no-cache\nContent-type: application/json\n\n"
BLOCK = re.compile(r"^```(sh|json)\n(.*?)^```$", re.M | re.S)


def main():
    source, pages = pathlib.Path(sys.argv[1]), sys.argv[2]
    doc_path = source / "docs" / "json.md"
    doc = doc_path.read_text()
    blocks = {kind: m for m in BLOCK.finditer(doc) for kind in [m.group(1)]}
    if set(blocks) != {"sh", "json"}:
        sys.exit("json_example: docs/json.md needs one sh block and one json block")
    command = blocks["sh"].group(2).replace("build/pages/cgi-bin/C/", pages + "/")
    got = subprocess.run(["sh", "-c", command], capture_output=True, text=True,
                         check=True).stdout
    if not got.startswith(HEAD):
        sys.exit("json_example: the answer does not start with the two header lines")
    body = got[len(HEAD):]
    if "--write" in sys.argv:
        m = blocks["json"]
        doc_path.write_text(doc[: m.start(2)] + body + doc[m.end(2):])
        return
    want = blocks["json"].group(2)
    if body != want:
        sys.stdout.writelines(difflib.unified_diff(
            want.splitlines(True), body.splitlines(True), "docs/json.md", "request-data"))
        sys.exit("json_example: docs/json.md's example is not what request-data answers")
    print("docs/json.md: the example is request-data's answer")


main()
