"""The server comparison against the running setups.

  compare_test.py STATE NAME...   each NAME's address is read from
                                  STATE/NAME.json, which server.py start
                                  wrote

Every probe goes through every setup and each cell of the report must be
filled, a value or a status; the report's two forms must hold every cell.
The differences between the servers found by hand before the comparison
existed are the expected rows here: the comparison must find them too.
"""
import html
import json
import subprocess
import sys
import tempfile
import unittest
from html.parser import HTMLParser
from pathlib import Path

sys.dont_write_bytecode = True
import compare

STATE = Path(sys.argv.pop(1))
NAMES = sys.argv[1:]
del sys.argv[1:]


class Cells(HTMLParser):
    """The text of each table cell of a page, in order, by table."""
    def __init__(self):
        super().__init__()
        self.tables, self.cell = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "table":
            self.tables.append([])
        elif tag == "tr":
            self.tables[-1].append([])
        elif tag in ("td", "th"):
            self.cell = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self.tables[-1][-1].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


class Comparison(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.results = {
            name: compare.measure(json.loads((STATE / f"{name}.json").read_text()))
            for name in NAMES}

    def seen(self, name, probe):
        return self.results[name][probe]

    def values(self, name, probe, variable):
        s = self.seen(name, probe)
        self.assertTrue(s.ran, f"{name} answered {probe} with {s.status}")
        return s.values(variable)

    def test_every_cell(self):
        with tempfile.TemporaryDirectory() as out:
            md, page = Path(out) / "servers.md", Path(out) / "servers.html"
            compare.write(self.results, md, page)
            cells = Cells()
            cells.feed(page.read_text())
            text = md.read_text()
        # The summary, then one table a probe, each with a column a setup.
        self.assertEqual(len(cells.tables), 1 + len(compare.PROBES))
        for table in cells.tables:
            for row in table:
                self.assertEqual(len(row), 1 + len(NAMES), row)
                self.assertTrue(all(c.strip() for c in row[1:]), row)
        for probe in compare.PROBES:
            self.assertIn(f"### {html.escape(probe.title, False)}\n", text)
        for name in NAMES:
            for probe in compare.PROBES:
                s = self.seen(name, probe.id)
                with self.subTest(setup=name, probe=probe.id):
                    if probe.method == "HEAD":
                        self.assertIsNone(s.variables)
                    elif s.ran:
                        self.assertIn(("REQUEST_METHOD", probe.method.encode()),
                                      s.variables)
                    else:
                        self.assertNotEqual(s.status, 200)

    def test_plain_get(self):
        # Every setup runs the page for a plain GET and sets the nine
        # variables a server must.
        for name in NAMES:
            for variable in compare.MUST:
                with self.subTest(setup=name, variable=variable):
                    self.assertTrue(self.values(name, "plain", variable))

    def test_known_differences(self):
        # (setups, probe, variable, the values the page is handed)
        known = [
            # lighttpd percent-encodes raw bytes of the query.
            (["lighttpd", "lighttpd-fastcgi"], "query-raw", "QUERY_STRING",
             [b"q=%3Cb%3E%22x%22'y'%7Bz%7D%7Cw"]),
            (["apache2", "nginx", "apache2-fastcgi", "nginx-fastcgi"],
             "query-raw", "QUERY_STRING", [b"q=<b>\"x\"'y'{z}|w"]),
            # lighttpd escapes a % that starts no escape, as %25; only
            # REQUEST_URI keeps the query as it came.
            (["lighttpd", "lighttpd-fastcgi"], "query-stray", "QUERY_STRING",
             [b"a=%25zz&b=%254&c=%25"]),
            (["apache2", "nginx", "apache2-fastcgi", "nginx-fastcgi"],
             "query-stray", "QUERY_STRING", [b"a=%zz&b=%4&c=%"]),
            ([name for name, _, _ in compare.SETUPS], "query-stray",
             "REQUEST_URI", [b"/cgi-bin/C/request-data.cgi?a=%zz&b=%4&c=%"]),
            # lighttpd sets CONTENT_LENGTH=0 on a GET; nginx's
            # fastcgi_params sets it empty.
            (["lighttpd"], "plain", "CONTENT_LENGTH", [b"0"]),
            (["nginx", "nginx-fastcgi"], "plain", "CONTENT_LENGTH", [b""]),
            (["apache2"], "plain", "CONTENT_LENGTH", []),
            # lighttpd passes nothing of its own environment, and fcgiwrap,
            # started with none, nothing of its own.
            (["lighttpd", "nginx", "lighttpd-fastcgi", "nginx-fastcgi"],
             "plain", "PATH", []),
            # nginx's fastcgi_params sets HTTP_HOST from $host, without
            # the port.
            (["nginx", "nginx-fastcgi"], "plain", "HTTP_HOST", [b"127.0.0.1"]),
            (["lighttpd", "apache2"], "plain", "HTTP_HOST",
             [b"127.0.0.1:PORT"]),
            # Two Cookie headers: joined with "; ", with ", ", or passed
            # as two variables of one name.
            (["lighttpd", "lighttpd-fastcgi"], "cookies", "HTTP_COOKIE",
             [b"a=1; b=2"]),
            (["apache2", "apache2-fastcgi"], "cookies", "HTTP_COOKIE",
             [b"a=1, b=2"]),
            (["nginx", "nginx-fastcgi"], "cookies", "HTTP_COOKIE",
             [b"a=1", b"b=2"]),
        ]
        for setups, probe, variable, values in known:
            for name in set(setups) & set(NAMES):
                with self.subTest(setup=name, probe=probe, variable=variable):
                    self.assertEqual(self.values(name, probe, variable), values)

    def test_apache_variables(self):
        # Apache passes its own PATH and four variables no other server
        # sets.
        own = compare.own_names(self.seen("apache2", "plain"))
        for variable in ["PATH", "SERVER_SIGNATURE", "SERVER_ADMIN",
                         "CONTEXT_PREFIX", "CONTEXT_DOCUMENT_ROOT"]:
            self.assertIn(variable, own)
        for name in set(NAMES) - {"apache2", "apache2-fastcgi"}:
            self.assertNotIn("SERVER_SIGNATURE",
                             compare.own_names(self.seen(name, "plain")))


class Failure(unittest.TestCase):
    def test_nothing_written(self):
        # A setup that cannot start (here: no build to install) fails the
        # run, and no half report is written.
        with tempfile.TemporaryDirectory() as out:
            md, page = Path(out) / "servers.md", Path(out) / "servers.html"
            run = subprocess.run(
                [sys.executable, compare.__file__, str(Path(out) / "none"),
                 str(md), str(page), "lighttpd"], capture_output=True,
                text=True)
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertIn("lighttpd did not start; nothing written",
                          run.stderr)
            self.assertFalse(md.exists() or page.exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
