"""Real HTTP requests to every page through one running server.

  http_test.py NAME STATE    NAME's address is read from STATE/NAME.json,
                             which server.py start wrote

What is checked is what the server adds or could break: that each request
reaches the page with its query, method, body and headers, and that each
response comes back whole, with its status and headers.
"""
import base64
import json
import pathlib
import re
import sys
import time
import unittest
from html.parser import HTMLParser

# No __pycache__ beside the sources for the shared module.
sys.dont_write_bytecode = True
from client import C, ERROR_LOG, HOST, MIB, NAME, PORT, get, gone, request

# The web server, whether it runs the pages as CGI programs (lighttpd) or
# as FastCGI responders (lighttpd-fastcgi): what it does with a request
# before the page has it is the same either way.
SERVER = NAME.split("-")[0]

FORM = [("Content-Type", "application/x-www-form-urlencoded")]

# Each program, the last bytes of every whole response it gives and the
# content type of its answers, from the manifest of the programs.
with open(pathlib.Path(__file__).parent.parent / "programs.json",
          encoding="utf-8") as f:
    PROGRAMS = json.load(f)
ENDINGS = {p["name"]: p["ending"].encode() for p in PROGRAMS}
TYPES = {p["name"]: p["content_type"].encode() for p in PROGRAMS}


class Case(unittest.TestCase):
    def page(self, reply, content_type=b"text/html"):
        """Checks what every page answers with and gives its body."""
        self.assertEqual(reply.status, 200, reply.body[:300])
        self.assertEqual(reply.header("cache-control"), "no-cache")
        self.assertEqual(reply.header("content-type"), content_type.decode())
        return reply.body


class EveryPage(Case):
    def test_headers(self):
        for p, content_type in TYPES.items():
            with self.subTest(page=p):
                body = self.page(get(C + p + ".cgi"), content_type)
                if content_type.startswith(b"text/html"):
                    self.assertTrue(body.rstrip().endswith(b"</html>"),
                                    body[-80:])
                else:
                    json.loads(body)

    def test_home(self):
        r = get("/")
        self.assertEqual(r.status, 200)
        self.assertTrue(r.header("content-type").startswith("text/html"))
        self.assertIn(b'href="/cgi-bin/C/name-form.cgi"', r.body)
        # The server comparison, a page of the site beside the home page.
        self.assertIn(b'href="/servers.html"', r.body)
        self.assertEqual(get("/servers.html").status, 200)

    def test_missing_page(self):
        # fcgiwrap answers 403 for a program that is not there.
        self.assertIn(get(C + "no-such-page.cgi").status, (403, 404))


class EveryBody(Case):
    """Each program with bodies from a few bytes to 64 MiB, sent with a
    length or chunked (Apache passes a chunked body without
    CONTENT_LENGTH): the server must get the whole response back, however
    much of the body the program uses, and no program may stay behind."""

    def test_every_page(self):
        big = b"a=1&b=2\n" * (8 * MIB)  # 64 MiB
        cases = [
            # (what, body, chunked, how many times in a row)
            ("GET", None, False, 1),
            ("3 bytes", b"a=1", False, 30),
            ("1 MiB", big[:MIB], False, 1),
            ("64 MiB", big, False, 1),
            ("8 MiB chunked", big[:8 * MIB], True, 1),
        ]
        for page, ending in ENDINGS.items():
            for what, body, chunked, times in cases:
                with self.subTest(page=page, body=what):
                    method = "GET" if body is None else "POST"
                    for _ in range(times):
                        r = request(method, C + page + ".cgi", body,
                                    FORM if body else (), chunked, timeout=60)
                        self.assertEqual(r.status, 200, r.body[:300])
                        self.assertTrue(r.body.endswith(ending), r.body[-200:])
            with self.subTest(page=page, left="processes"):
                self.assertTrue(gone([page], 5), "a page process stayed")


class Diagnostics(Case):
    def test_empty_fields_logged(self):
        # query-mirror writes one line per incomplete field to standard
        # error, which the server must put in its error log.
        before = ERROR_LOG.stat().st_size if ERROR_LOG.exists() else 0
        self.page(get(C + "query-mirror.cgi?a&&b"))
        deadline = time.monotonic() + 5
        while True:
            with open(ERROR_LOG, "rb") as f:
                f.seek(before)
                added = f.read()
            if added.count(b"<empty field>") >= 3 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertGreaterEqual(added.count(b"<empty field>"), 3, added[-500:])


class Links(Case):
    """Every link and form of the home page leads to a working page."""

    def test_home_page(self):
        found = []

        class Collect(HTMLParser):
            def handle_starttag(self, tag, attrs):
                a = dict(attrs)
                if tag == "a":
                    found.append(("GET", a["href"]))
                elif tag == "form" and "action" in a:
                    found.append((a.get("method", "get").upper(), a["action"]))
                elif tag == "option" and "value" in a:
                    found.append(("PUT", a["value"]))

        Collect().feed(get("/").body.decode())
        self.assertGreater(len(found), 15)
        for method, url in found:
            with self.subTest(method=method, url=url):
                body = b"x=1" if method != "GET" else None
                r = request(method, url, body, FORM if body else ())
                self.assertEqual(r.status, 200)
                if url.startswith(C):
                    self.assertEqual(r.header("cache-control"), "no-cache")


# Markup sent raw in the query: shown as text. lighttpd percent-encodes the
# bytes that may not stand in a URL before the page sees them; the other two
# pass them on as they came.
HOSTILE = {
    "lighttpd": (
        b"q=%3Cscript%3Ealert(&#39;x&#39;)%3C/script%3E&amp;%22a%22=1",
        [b"<tr><td>q       :</td><td>%3Cscript%3Ealert(&#39;x&#39;)"
         b"%3C/script%3E</td></tr>\n",
         b"<tr><td>%22a%22 :</td><td>1</td></tr>\n"], b"<script>"),
}.get(SERVER, (
    b"q=&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;a&quot;=1",
    [b"<tr><td>q       :</td><td>&lt;script&gt;alert(&#39;x&#39;)"
     b"&lt;/script&gt;</td></tr>\n",
     b"<tr><td>&quot;a&quot;     :</td><td>1</td></tr>\n"], b"<script>"))


class QueryMirror(Case):
    def test_queries(self):
        cases = [
            # (query as sent, raw line as shown, rows, text that must not be there)
            ("a=1&b=22", b"a=1&amp;b=22",
             [b"<tr><td>a       :</td><td>1</td></tr>\n",
              b"<tr><td>b       :</td><td>22</td></tr>\n"], None),
            ("name=Ann%20Lee&sum=1%2B1+x", b"name=Ann%20Lee&amp;sum=1%2B1+x",
             [b"<tr><td>name    :</td><td>Ann%20Lee</td></tr>\n",
              b"<tr><td>sum     :</td><td>1%2B1+x</td></tr>\n"], None),
            ("flag&x=1&empty=", b"flag&amp;x=1&amp;empty=",
             [b"<tr><td>x       :</td><td>1</td></tr>\n"], b"flag "),
            ("q=%3Cscript%3Ealert(1)%3C/script%3E",
             b"q=%3Cscript%3Ealert(1)%3C/script%3E",
             [b"<td>%3Cscript%3Ealert(1)%3C/script%3E</td>"], None),
            ("q=<script>alert('x')</script>&\"a\"=1", *HOSTILE),
            ("", b"", [], b"<tr>"),
        ]
        for query, raw, rows, absent in cases:
            with self.subTest(query=query):
                target = C + "query-mirror.cgi" + ("?" + query if query else "")
                body = self.page(get(target))
                self.assertIn(b"Raw query string: " + raw + b"\n<br/><br/>", body)
                table = body.split(b"Formatted Query String:", 1)[1]
                self.assertEqual(table.count(b"<tr>"), len(rows), table)
                for row in rows:
                    self.assertIn(row, table)
                if absent:
                    self.assertNotIn(absent, table)


class Bodies(Case):
    """The two body pages with each method, with and without a body."""

    def summary(self, method, body, headers=()):
        return self.page(request(method, C + "inbound-report.cgi", body,
                                 headers))

    def mirror(self, method, body, headers=()):
        return self.page(request(method, C + "body-mirror.cgi", body, headers))

    def test_methods(self):
        cases = [
            ("GET", None, b""),
            ("POST", b"x=1&y=2", b"x=1&amp;y=2"),
            # lighttpd refuses a POST without Content-Length (411), so the
            # empty body is sent with a length of 0.
            ("POST", b"", b""),
            ("POST", b"first=1\nsecond=2", b"first=1\n"),
            ("POST", b"a<b>&\"'", b"a&lt;b&gt;&amp;&quot;&#39;"),
            ("PUT", b"put=1", b"put=1"),
            ("DELETE", b"gone=1", b"gone=1"),
            ("DELETE", None, b""),
            ("PATCH", b"p=1", b"p=1"),
        ]
        for method, body, shown in cases:
            with self.subTest(method=method, body=body):
                headers = FORM if body is not None else ()
                page = self.summary(method, body, headers)
                self.assertIn(b"<tr><td>Protocol:</td><td>HTTP/1.1</td></tr>\n",
                              page)
                self.assertIn(b"<tr><td>Method:</td><td>" + method.encode() +
                              b"</td></tr>\n", page)
                self.assertIn(b"<tr><td>Message Body:</td><td> " + shown +
                              b"</td></tr>\n</body></html>", page)
                page = self.mirror(method, body, headers)
                self.assertIn(b"Message Body: " + shown + b"\n<br/></body></html>",
                              page)

    def test_post_without_length(self):
        # A POST that says nothing of a body: lighttpd wants to know its
        # length (411); the others pass an empty body on.
        cases = [("inbound-report", b"<td>Message Body:</td><td> </td>"),
                 ("body-mirror", b"Message Body: \n<br/>")]
        for page, empty in cases:
            with self.subTest(page=page):
                r = request("POST", C + page + ".cgi")
                if SERVER == "lighttpd":
                    self.assertEqual(r.status, 411)
                else:
                    self.assertIn(empty, self.page(r))

    def test_large_bodies(self):
        # Far more than the page reads: the server must still pass it all
        # and return the whole page, not a 413, a 502 or an empty reply.
        for size in (MIB, 4 * MIB):
            body = b"".join(b"%07d" % i for i in range(size // 7 + 1))[:size]
            first = body[:999]
            for method in ("POST", "PUT"):
                with self.subTest(size=size, method=method):
                    page = self.summary(method, body, FORM)
                    self.assertTrue(page.endswith(
                        b"<tr><td>Message Body:</td><td> " + first +
                        b"</td></tr>\n</body></html>"), page[-200:])
                    page = self.mirror(method, body, FORM)
                    self.assertTrue(page.endswith(
                        b"Message Body: " + first + b"\n<br/></body></html>"),
                        page[-200:])

    def test_large_body_to_view(self):
        # visit-first shows the session on any method but a POST, and still
        # takes in the whole body first.
        r = request("PUT", C + "visit-first.cgi", b"username=Eve&" * (MIB // 4),
                    FORM)
        self.assertIn(b"<p>No session:", self.page(r))

    def test_long_first_line(self):
        body = b"line=" + b"y" * 3000 + b"\nrest"
        page = self.mirror("POST", body, FORM)
        self.assertIn(b"Message Body: " + body[:999] + b"\n<br/>", page)


# A header value with every byte HTML escapes; request-page must show it as
# text, request-data as it came.
X_TEST = "<a href=\"x\">&'"
X_TEST_SHOWN = b"&lt;a href=&quot;x&quot;&gt;&amp;&#39;"
SECTIONS = [b"meta", b"headers", b"other", b"query", b"cookies", b"body",
            b"client", b"connection"]
META = ["AUTH_TYPE", "CONTENT_LENGTH", "CONTENT_TYPE", "GATEWAY_INTERFACE",
        "PATH_INFO", "PATH_TRANSLATED", "QUERY_STRING", "REMOTE_ADDR",
        "REMOTE_HOST", "REMOTE_IDENT", "REMOTE_USER", "REQUEST_METHOD",
        "SCRIPT_NAME", "SERVER_NAME", "SERVER_PORT", "SERVER_PROTOCOL",
        "SERVER_SOFTWARE"]
SHOWN = 64 * 1024  # the most of a body the request pages show


def multipart(boundary, parts):
    """A multipart/form-data body of (name, filename or None, content type
    or None, content) parts."""
    out = b""
    for name, filename, content_type, content in parts:
        out += b"--" + boundary + b"\r\n"
        out += b'Content-Disposition: form-data; name="' + name + b'"'
        if filename:
            out += b'; filename="' + filename + b'"'
        out += b"\r\n"
        if content_type:
            out += b"Content-Type: " + content_type + b"\r\n"
        out += b"\r\n" + content + b"\r\n"
    return out + b"--" + boundary + b"--\r\n"


def pre(page, id):
    """What the <pre> of that id holds in request-page, or None."""
    m = re.search(rb'<pre[^>]* id="' + id + rb'"[^>]*>(.*?)</pre>', page, re.S)
    return m and m.group(1)


def shown(item):
    """The bytes request-data shows of a body or a part: text or base64."""
    return (base64.b64decode(item["base64"]) if "base64" in item
            else item["text"].encode())


class RequestPages(Case):
    """request-page and request-data on each kind of request: what they
    show must be what the client sent, however the server passed it on."""

    def ask(self, method, query="", body=None, headers=(), chunked=False):
        """The request to both pages: checks request-page's answer whole
        and gives request-data's document."""
        headers = [*headers, ("X-Test", X_TEST)]
        target = "?" + query if query else ""
        page = self.page(request(method, C + "request-page.cgi" + target, body,
                                 headers, chunked, timeout=60),
                         b"text/html; charset=utf-8")
        self.assertTrue(page.endswith(b"</body></html>\n"), page[-200:])
        self.assertEqual(re.findall(rb'<h2 id="([a-z]+)"', page), SECTIONS)
        self.assertIn(X_TEST_SHOWN, page)
        self.assertNotIn(X_TEST.encode(), page)
        doc = json.loads(self.page(
            request(method, C + "request-data.cgi" + target, body, headers,
                    chunked, timeout=60), b"application/json"))
        self.assertEqual(list(doc["meta"]), META)
        self.assertEqual(doc["meta"]["REQUEST_METHOD"]["value"], method)
        self.assertIn({"name": "X-Test", "variable": "HTTP_X_TEST",
                       "value": X_TEST}, doc["headers"])
        self.assertEqual(doc["query"]["raw"], query)
        self.assertEqual(doc["body"]["length"], len(body or b""))
        return doc, page

    def fields(self, fields):
        return [(f["name"], f["value"]) for f in fields]

    def test_query(self):
        doc, _ = self.ask("GET", "a=1&b=x%20y+z&c&d=&e=%3C%26%3E")
        self.assertEqual(self.fields(doc["query"]["fields"]), [
            ("a", "1"), ("b", "x y z"), ("c", None), ("d", ""),
            ("e", "<&>")])
        self.assertIsNone(doc["body"]["form"])

    def test_form(self):
        sent = b"name=Ann+Lee&note=%3Cb%3E%26%C3%A9&flag"
        doc, page = self.ask("POST", "q=1", sent, FORM)
        body = doc["body"]
        self.assertEqual(self.fields(body["form"]), [
            ("name", "Ann Lee"), ("note", "<b>&é"), ("flag", None)])
        self.assertEqual(self.fields(doc["query"]["fields"]), [("q", "1")])
        self.assertEqual(body["text"], sent.decode())
        self.assertEqual(body["content_length"], len(sent))
        self.assertEqual(body["content_type"], FORM[0][1])
        self.assertFalse(body["truncated"])
        self.assertEqual(pre(page, b"body-text"), sent.replace(b"&", b"&amp;"))

    def test_multipart(self):
        boundary = b"----form-9f8e7d"
        # Every byte value, and what is nearly a delimiter but one byte short.
        upload = bytes(range(256)) * 24 + b"\r\n--" + boundary[:-1]
        sent = multipart(boundary, [
            (b"comment", None, None, b"hello <world>"),
            (b"upload", b"data.bin", b"application/octet-stream", upload)])
        doc, page = self.ask("POST", "", sent, [(
            "Content-Type",
            "multipart/form-data; boundary=" + boundary.decode())])
        body = doc["body"]
        self.assertEqual(shown(body), sent)
        self.assertFalse(body["truncated"])
        self.assertIsNotNone(pre(page, b"body-hex"))
        got = [(p["name"], p["filename"], p["content_type"], p["size"])
               for p in body["parts"]]
        self.assertEqual(got, [
            ("comment", None, None, 13),
            ("upload", "data.bin", "application/octet-stream", len(upload))])
        for part, content in zip(body["parts"], [b"hello <world>", upload]):
            with self.subTest(part=part["name"]):
                start = shown(part)
                self.assertEqual(start, content[:len(start)])
                self.assertEqual(part["truncated"], len(start) < len(content))

    def test_large_body(self):
        sent = bytes(range(256)) * (MIB // 4)  # 64 MiB
        doc, page = self.ask(
            "POST", "", sent, [("Content-Type", "application/octet-stream")])
        self.assertTrue(doc["body"]["truncated"])
        self.assertEqual(doc["body"]["content_length"], len(sent))
        self.assertEqual(shown(doc["body"]), sent[:SHOWN])
        self.assertIsNotNone(pre(page, b"body-hex"))

    def test_without_length(self):
        # A chunked body: Apache's mod_cgid passes it as it comes, without
        # CONTENT_LENGTH, which a body needs, so the page calls that
        # invalid; lighttpd, nginx and Apache's mod_proxy_fcgi read it
        # whole and pass its length.
        sent = b"".join(b"%07d\n" % i for i in range(MIB // 8 + 3))
        doc, _ = self.ask("POST", "", sent, FORM, chunked=True)
        apache = NAME == "apache2"
        self.assertEqual(doc["body"]["content_length"],
                         None if apache else len(sent))
        self.assertEqual(doc["meta"]["CONTENT_LENGTH"]["valid"], not apache)
        self.assertEqual(shown(doc["body"]), sent[:SHOWN])
        self.assertTrue(doc["body"]["truncated"])
        # No body and no length: lighttpd wants a length (411).
        if SERVER == "lighttpd":
            for page in ("request-page", "request-data"):
                self.assertEqual(request("POST", C + page + ".cgi").status, 411)
        else:
            self.ask("POST")


class Environment(Case):
    def test_path_info(self):
        # What follows the page's address is PATH_INFO, decoded, and the
        # address alone SCRIPT_NAME.
        cases = [
            # (target after the page, PATH_INFO, QUERY_STRING)
            ("/extra/p%20x?q=1", "/extra/p x", "q=1"),
            ("/", "/", ""),
            ("?q=1", None, "q=1"),
        ]
        for rest, path_info, query in cases:
            with self.subTest(rest=rest):
                r = get(C + "request-data.cgi" + rest)
                meta = json.loads(self.page(r, b"application/json"))["meta"]
                self.assertEqual(meta["SCRIPT_NAME"]["value"],
                                 C + "request-data.cgi")
                self.assertEqual(meta["PATH_INFO"]["value"], path_info)
                self.assertEqual(meta["QUERY_STRING"]["value"], query)

    def test_variables(self):
        page = self.page(get(C + "variable-dump.cgi?a=1&b=%20",
                             [("Cookie", "k=v"), ("X-Probe", "<i>\"x\"</i>")]))
        entries = page.split(b"<hr/>\n", 1)[1].split(b"\n<br/>")
        self.assertEqual(entries.pop(), b"</body></html>")
        for entry in [b"GATEWAY_INTERFACE=CGI/1.1", b"REQUEST_METHOD=GET",
                      b"SERVER_PROTOCOL=HTTP/1.1", b"QUERY_STRING=a=1&amp;b=%20",
                      b"REMOTE_ADDR=" + HOST.encode(), b"SCRIPT_NAME=/cgi-bin/C/variable-dump.cgi",
                      b"SERVER_PORT=%d" % PORT, b"HTTP_COOKIE=k=v",
                      b"HTTP_X_PROBE=&lt;i&gt;&quot;x&quot;&lt;/i&gt;"]:
            self.assertIn(entry, entries)
        self.assertNotIn(b"<i>", page)

    def test_no_proxy_variable(self):
        # A "Proxy:" header as HTTP_PROXY would tell many HTTP libraries
        # which proxy to use: no server may pass it on, not even empty.
        proxy = [("Proxy", "http://127.0.0.1:1/")]
        page = self.page(get(C + "variable-dump.cgi", proxy))
        self.assertNotIn(b"HTTP_PROXY", page)
        self.assertNotIn(b"127.0.0.1:1/", page)
        doc = json.loads(self.page(get(C + "request-data.cgi", proxy),
                                   b"application/json"))
        self.assertEqual([h for h in doc["headers"]
                          if h["variable"] == "HTTP_PROXY"], [])


class Greetings(Case):
    def test_html(self):
        page = self.page(get(C + "greeting-page.cgi"))
        self.assertIn(f"Your current IP address is: {HOST}<br/>".encode(), page)

    def test_json(self):
        doc = json.loads(self.page(get(C + "greeting-data.cgi"),
                                   b"application/json"))
        self.assertEqual(doc["heading"], "Hello, C!")
        self.assertEqual(doc["currentIP"], HOST)
        self.assertRegex(doc["date"],
                         r"^[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}$")


class Session(Case):
    def test_view_page(self):
        none = b"<tr><td>Cookie:</td><td>None</td></tr>\n"
        cases = [
            (None, none),
            ("username=Ann", b"<tr><td>Cookie:</td><td>username=Ann</td></tr>\n"),
            ("username=Ann; theme=dark",
             b"<tr><td>Cookie:</td><td>username=Ann; theme=dark</td></tr>\n"),
            ("username=Ann; destroyed", none),
            ("destroyed", none),
            ("username=<script>alert(1)</script>",
             b"<tr><td>Cookie:</td><td>username=&lt;script&gt;alert(1)"
             b"&lt;/script&gt;</td></tr>\n"),
        ]
        for cookie, row in cases:
            with self.subTest(cookie=cookie):
                headers = [("Cookie", cookie)] if cookie else []
                page = self.page(get(C + "visit-second.cgi", headers))
                self.assertIn(row, page)

    def test_end_page(self):
        r = get(C + "visit-clear.cgi?x=1", [("Cookie", "username=Ann")])
        self.page(r)
        self.assertEqual(r.all("set-cookie"), ["destroyed"])

    def test_first_page(self):
        r = request("POST", C + "visit-first.cgi", b"username=Ann+Lee%21", FORM)
        page = self.page(r)
        self.assertEqual(r.all("set-cookie"),
                         ["username=Ann+Lee%21", "destroyed; Max-Age=0"])
        self.assertIn(b"<p>Hello, Ann Lee!", page)

        r = request("POST", C + "visit-first.cgi", b"username=a;b", FORM)
        self.assertEqual(r.all("set-cookie"), [])
        self.assertIn(b"cannot be kept in a cookie", self.page(r))

        r = get(C + "visit-first.cgi", [("Cookie", "username=%3Cb%3E")])
        self.assertEqual(r.all("set-cookie"), [])
        self.assertIn(b"<p>Welcome back, &lt;b&gt;!", self.page(r))

        r = get(C + "visit-first.cgi", [("Cookie", "username=Ann; destroyed")])
        self.assertIn(b"<p>No session:", self.page(r))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
