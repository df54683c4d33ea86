"""The server comparison against the running setups.

  compare_test.py STATE NAME...   each NAME's address is read from
                                  STATE/NAME.json, which server.py start
                                  wrote

Every probe goes through every setup over each protocol and each cell of
the report must be filled, a value or a status; the report's two forms must
hold every cell, and a second run must find what the first found. The
differences between the servers found by hand before the comparison
existed, and those found over TLS, HTTP/2 and IPv6, are the expected rows
here: the comparison must find them too. The HTTP/2 framing of our own
(framing.py, which Streams uses too) is checked on its own, against what a
server may send.
"""
import html
import json
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from html.parser import HTMLParser
from pathlib import Path

sys.dont_write_bytecode = True
import compare
import framing

STATE = Path(sys.argv.pop(1))
NAMES = sys.argv[1:]
del sys.argv[1:]


class Cells(HTMLParser):
    """The text of each table cell of a page, in order, by table; a cell
    that repeats a row's value for narrow screens (class "all") is
    left out."""
    def __init__(self):
        super().__init__()
        self.tables, self.cell = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "table":
            self.tables.append([])
        elif tag == "tr":
            self.tables[-1].append([])
        elif tag in ("td", "th") and ("class", "all") not in attrs:
            self.cell = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.tables[-1][-1].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


class Comparison(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each setup is a server of its own: all are measured at once,
        # each one's probes in turn.
        with ThreadPoolExecutor(len(NAMES)) as pool:
            measured = pool.map(lambda name: compare.measure(json.loads(
                (STATE / f"{name}.json").read_text())), NAMES)
            cls.results = dict(zip(NAMES, measured))

    def seen(self, name, probe, protocol="http1"):
        return self.results[name][protocol][probe]

    def values(self, name, probe, variable, protocol="http1"):
        s = self.seen(name, probe, protocol)
        self.assertTrue(s.ran, f"{name} answered {probe} over {protocol} "
                        f"with {compare.status_text(s)}")
        return s.values(variable)

    def test_every_cell(self):
        with tempfile.TemporaryDirectory() as out:
            md, page = Path(out) / "servers.md", Path(out) / "servers.html"
            compare.write(self.results, md, page)
            cells = Cells()
            markup = page.read_text()
            cells.feed(markup)
            text = md.read_text()
        # The query's raw <b>, where a server passed it as it came, and
        # in the request shown: escaped, on the page.
        self.assertIn("&lt;b&gt;", markup)
        self.assertNotIn("<b>", markup)
        # What changes with the protocol; then for each protocol its
        # summary and one table a probe; each with a column a setup.
        protocols = [p for p, _ in compare.PROTOCOLS]
        self.assertEqual(len(cells.tables), 1 + sum(
            1 + len(compare.probes_over(p)) for p in protocols))
        for table in cells.tables:
            for row in table:
                self.assertEqual(len(row), 1 + len(NAMES), row)
                self.assertTrue(all(c.strip() for c in row[1:]), row)
        self.assertNotIn("not served", text)
        for protocol, title in compare.PROTOCOLS:
            self.assertIn(f"\n## Over {title}\n", text)
        for probe in compare.PROBES:
            self.assertEqual(text.count(
                f"#### {html.escape(probe.title, False)}\n"), len(probe.over))
        for name in NAMES:
            for protocol, probe in [(p, probe) for probe in compare.PROBES
                                    for p in probe.over]:
                s = self.seen(name, probe.id, protocol)
                with self.subTest(setup=name, probe=probe.id,
                                  protocol=protocol):
                    if probe.method == "HEAD":
                        self.assertIsNone(s.variables)
                    elif s.ran:
                        self.assertIn(("REQUEST_METHOD", probe.method.encode()),
                                      s.variables)
                    else:
                        self.assertNotEqual(s.status, 200)

    def test_plain_get(self):
        # Every setup runs the page for a plain GET over every protocol and
        # sets the nine variables a server must.
        for name in NAMES:
            for protocol in ["http1", "tls", "h2", "ipv6"]:
                for variable in compare.MUST:
                    with self.subTest(setup=name, protocol=protocol,
                                      variable=variable):
                        self.assertTrue(self.values(name, "plain", variable,
                                                    protocol))

    def test_runs_agree(self):
        # A second run finds what the first found, where the values that
        # name a run (ports, TLS sessions, streams) differ: they are
        # placeholders. The written page names none of them.
        for name in NAMES:
            info = json.loads((STATE / f"{name}.json").read_text())
            targets = compare.targets(info)
            for protocol, probe in [("http1", "plain"), ("tls", "plain"),
                                    ("h2", "plain"), ("h2", "crumbs"),
                                    ("ipv6", "plain")]:
                with self.subTest(setup=name, protocol=protocol, probe=probe):
                    again = compare.send(
                        compare.IPV6 if protocol == "ipv6" else
                        compare.PROBE[probe], protocol, targets[protocol],
                        info["top"])
                    self.assertEqual(again, self.seen(name, probe, protocol))
            # The comparison's own frames and curl send the same fields:
            # the page is handed the same.
            for probe in ["plain", "crumbs", "post-form"]:
                with self.subTest(setup=name, probe=probe, client="curl"):
                    s = compare.PROBE[probe]
                    data, client_port = compare.curl(s, targets["h2"])
                    self.assertEqual(compare.seen(
                        compare.parse(data), targets["h2"].port, client_port,
                        info["top"], b"TLS_PORT", targets["h2"].authority),
                        self.seen(name, probe, "h2"))
        with tempfile.TemporaryDirectory() as out:
            md, page = Path(out) / "servers.md", Path(out) / "servers.html"
            compare.write(self.results, md, page)
            text = page.read_text() + md.read_text()
        for name in NAMES:
            info = json.loads((STATE / f"{name}.json").read_text())
            for port in (info["port"], info["tls_port"]):
                self.assertNotIn(f":{port}", text)
                self.assertNotIn(f">{port}<", text)
            self.assertNotIn(info["top"], text)
            self.assertNotIn(compare.targets(info)["tls"].authority, text)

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

    def test_protocol_differences(self):
        every = [name for name, _, _ in compare.SETUPS]
        lighttpd = ["lighttpd", "lighttpd-fastcgi"]
        apache = ["apache2", "apache2-fastcgi"]
        nginx = ["nginx", "nginx-fastcgi"]
        # (setups, protocol, probe, variable, the values the page is handed)
        known = [
            (every, "tls", "plain", "HTTPS", [b"on"]),
            (every, "tls", "plain", "REQUEST_SCHEME", [b"https"]),
            (every, "tls", "plain", "SERVER_PORT", [b"TLS_PORT"]),
            (every, "http1", "plain", "HTTPS", []),
            # Every setup names the protocol; Apache and nginx (as its
            # configs pass it) the SNI name, lighttpd none.
            (every, "tls", "plain", "SSL_PROTOCOL", [b"TLSv1.3"]),
            (apache + nginx, "tls", "host-port", "SSL_TLS_SNI", [b"localhost"]),
            (lighttpd, "tls", "host-port", "SSL_TLS_SNI", []),
            (every, "h2", "plain", "SERVER_PROTOCOL", [b"HTTP/2.0"]),
            (apache, "h2", "plain", "HTTP2", [b"on"]),
            # Cookie crumbs are joined with "; " everywhere, where two
            # Cookie headers over HTTP/1.1 are not (test_known_differences).
            (every, "h2", "crumbs", "HTTP_COOKIE", [b"a=1; b=2"]),
            (every, "h2", "case", "HTTP_X_MIXED_CASE", [b"mixed"]),
            (every, "h2", "te", "HTTP_TE", [b"trailers"]),
            # Apache takes :authority and drops the other Host.
            (apache, "h2", "authority", "HTTP_HOST", [b"127.0.0.1:TLS_PORT"]),
            # A body without a length: Apache's CGI daemon passes no
            # length, the others the length they counted.
            (["apache2"], "h2", "post-bare", "CONTENT_LENGTH", []),
            (nginx + ["apache2-fastcgi"], "h2", "post-bare", "CONTENT_LENGTH",
             [b"12"]),
            (every, "h2", "post-64m", "CONTENT_LENGTH", [b"67108864"]),
            (every, "ipv6", "plain", "REMOTE_ADDR", [b"::1"]),
            # lighttpd writes its own IPv6 address in brackets.
            (lighttpd, "ipv6", "plain", "SERVER_ADDR", [b"[::1]"]),
            (apache + nginx, "ipv6", "plain", "SERVER_ADDR", [b"::1"]),
        ]
        for setups, protocol, probe, variable, values in known:
            for name in set(setups) & set(NAMES):
                with self.subTest(setup=name, protocol=protocol, probe=probe,
                                  variable=variable):
                    self.assertEqual(
                        self.values(name, probe, variable, protocol), values)
        for name in NAMES:
            with self.subTest(setup=name):
                s = self.seen(name, "post-64m", "h2")
                self.assertEqual(s.body, 64 << 20)
        # No setup sends a body after HEAD, over any protocol: the pages
        # write their header block alone. (Apache with the responders,
        # over HTTP/2, passed on the part of a whole answer past its first
        # 8 KiB as a body.)
        for name in NAMES:
            for protocol in compare.ALL:
                with self.subTest(setup=name, protocol=protocol):
                    s = self.seen(name, "head-big", protocol)
                    self.assertEqual(s.status, 200)
                    self.assertEqual(s.after, 0)
        # What comes instead of the page, over HTTP/2.
        refused = [
            (lighttpd, "post-bare", "411 Length Required"),
            (lighttpd + nginx, "authority", "400 Bad Request"),
            (lighttpd, "case-wire", "400 Bad Request"),
            (apache + nginx, "case-wire",
             "no answer: the stream was reset: PROTOCOL_ERROR"),
            (lighttpd + apache, "big", "431 Request Header Fields Too Large"),
            (nginx, "big",
             "no answer: the connection was closed: GOAWAY ENHANCE_YOUR_CALM"),
        ]
        for setups, probe, answer in refused:
            for name in set(setups) & set(NAMES):
                with self.subTest(setup=name, probe=probe):
                    self.assertEqual(
                        compare.status_text(self.seen(name, probe, "h2")),
                        answer)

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


class Framing(unittest.TestCase):
    def test_integers(self):
        # Below, at and past a prefix's end, and past a byte's worth.
        for value, prefix in [(10, 5), (31, 5), (1337, 5), (16384, 7),
                              ((1 << 31) - 1, 4)]:
            with self.subTest(value=value, prefix=prefix):
                # The bits before the prefix are the field's kind.
                data = framing.integer(value, prefix, (0xff << prefix) & 0xff)
                self.assertEqual(framing.decode_integer(data, 0, prefix),
                                 (value, len(data)))
        self.assertEqual(framing.integer(1337, 5), bytes([31, 154, 10]))

    def test_status(self):
        # A status as servers send it: from the static table, as a literal
        # with the table's name, Huffman-coded or not, after a table size
        # update; none when the first field is another (:method GET, a
        # literal :path).
        cases = [(b"\x88", 200), (b"\x8c", 400), (b"\x08\x03502", 502),
                 (b"\x48\x83\x69\x90\xff", 431),
                 (b"\x3f\xe1\x1f\x88", 200), (b"\x18\x82\x68\x21", 411),
                 (b"\x82", None), (b"\x04\x01/", None)]
        for block, status in cases:
            with self.subTest(block=block):
                self.assertEqual(framing.status(block), status)

    def test_frames(self):
        # A frame split across reads, then one whole, then the end.
        class Sock:
            def __init__(self, parts):
                self.parts = parts

            def recv(self, _):
                return self.parts.pop(0) if self.parts else b""
        one = framing.frame(framing.HEADERS, 5, 1, b"\x88")
        two = framing.frame(framing.DATA, 1, 1, b"body")
        got = compare.frames(Sock([one[:4], one[4:] + two]))
        self.assertEqual(next(got), (framing.HEADERS, 5, 1, b"\x88"))
        self.assertEqual(next(got), (framing.DATA, 1, 1, b"body"))
        with self.assertRaises(compare.Refused):
            next(got)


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
