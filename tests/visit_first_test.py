"""Runs visit-first with a table of CGI environments and bodies and compares
its whole response, byte for byte."""
import subprocess
import sys
import unittest

PAGE = sys.argv.pop(1)

HEAD = b"Cache-Control: no-cache\n"
TYPE = (b"Content-type: text/html\n\n"
        b"<html><head><title>C Sessions</title></head>\n"
        b"<body><h1>C Sessions Page 1</h1>\n")
LINKS = (b'<a href="/cgi-bin/C/visit-second.cgi">Session Page 2</a><br />'
         b'<a href="/cgi-bin/C/name-form.cgi">C CGI Form</a><br />'
         b'<a href="/">Home</a></body></html>')
NO_SESSION = (b"<p>No session: your browser sent no name. "
              b"Give one in the form to start.</p>\n")
NOT_SENT = b"<p>No name was sent. No cookie was set.</p>\n"
NOT_SAFE = (b"<p>That name cannot be kept in a cookie as it was sent: a "
            b"cookie value holds no spaces, quotes, commas, semicolons, "
            b"backslashes, control bytes or bytes outside ASCII. "
            b"No cookie was set.</p>\n")
EQUALS = (b'<p>That name holds an "=" that a form would have sent as %3D; it '
          b"cannot be kept as it was sent. No cookie was set.</p>\n")
MARKER = (b'<p>That name holds "destroyed", the mark of an ended session, so '
          b"the session pages would read it as ended at once. No cookie was "
          b"set.</p>\n")
TOO_LONG = (b"<p>That form is longer than the 999 bytes this page reads of it, "
            b"and the name did not fit. No cookie was set.</p>\n")
CROSS_SITE = (b"<p>This form was sent from another site, and only this site's "
              b"own form may start a session. No cookie was set.</p>\n")


def started(value):
    return (b"Set-Cookie: username=" + value + b"\n"
            b"Set-Cookie: destroyed; Max-Age=0\n")


def hello(name):
    return (b"<p>Hello, " + name +
            b"! Your browser now keeps your name in a cookie.</p>\n")


def welcome(name):
    return (b"<p>Welcome back, " + name +
            b"! Your browser sent your name in its cookie.</p>\n")


def run(env, body=b""):
    env = {k: v for k, v in env.items()}
    if body:
        env.setdefault("CONTENT_LENGTH", str(len(body)))
    p = subprocess.run([PAGE], input=body, env=env, capture_output=True,
                       timeout=10)
    return p.returncode, p.stdout, p.stderr


class Post(unittest.TestCase):
    def test_cases(self):
        hostile = b"%3Cscript%3Ealert%28%27x%27%29%3C%2Fscript%3E"
        cases = [
            (b"username=Ann", started(b"Ann") + TYPE + hello(b"Ann")),
            (b"username=Ann+Lee%21",
             started(b"Ann+Lee%21") + TYPE + hello(b"Ann Lee!")),
            (b"a=1&username=Bob&username=Eve",
             started(b"Bob") + TYPE + hello(b"Bob")),
            (b"username=Ann\nmore=2", started(b"Ann") + TYPE + hello(b"Ann")),
            (hostile + b"=x&username=" + hostile, started(hostile) + TYPE +
             hello(b"&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;")),
            (b"username=%26%22", started(b"%26%22") + TYPE + hello(b"&amp;&quot;")),
            (b"", TYPE + NOT_SENT),
            (b"name=Ann", TYPE + NOT_SENT),
            (b"username=", TYPE + NOT_SENT),
            (b"username=a;b", TYPE + NOT_SAFE),
            (b"username=a,b", TYPE + NOT_SAFE),
            (b"username=a\\b", TYPE + NOT_SAFE),
            (b'username="a"', TYPE + NOT_SAFE),
            (b"username=a\tb", TYPE + NOT_SAFE),
            (b"username=J\xc3\xb6rg", TYPE + NOT_SAFE),
            (b"username=a\rSet-Cookie: x=1", TYPE + NOT_SAFE),
            # Nothing of the name is dropped or changed on its way into the
            # cookie: a name that would be is refused.
            (b"username=a=b;Domain=x", TYPE + NOT_SAFE),
            (b"username=a\0b", TYPE + NOT_SAFE),
            (b"username=a=b", TYPE + EQUALS),
            (b"username==a", TYPE + EQUALS),
            (b"=username=a", TYPE + EQUALS),
            (b"username=destroyed", TYPE + MARKER),
            (b"username=undestroyed", TYPE + MARKER),
            # The page reads 999 bytes of the form: a name that fits is
            # kept whole, one that does not is refused, not cut.
            (b"username=" + b"a" * 990,
             started(b"a" * 990) + TYPE + hello(b"a" * 990)),
            (b"username=" + b"a" * 990 + b"\nmore",
             started(b"a" * 990) + TYPE + hello(b"a" * 990)),
            (b"username=Ann&note=" + b"x" * 5000,
             started(b"Ann") + TYPE + hello(b"Ann")),
            (b"username=" + b"a" * 991, TYPE + TOO_LONG),
            (b"username=" + b"a" * 5000, TYPE + TOO_LONG),
            (b"note=" + b"x" * 2000 + b"&username=Ann", TYPE + TOO_LONG),
        ]
        for body, want in cases:
            with self.subTest(body=body):
                # A session cookie of the browser does not change a POST.
                env = {"REQUEST_METHOD": "POST", "HTTP_COOKIE": "username=Old"}
                status, out, err = run(env, body)
                self.assertEqual(out, HEAD + want + LINKS)
                self.assertEqual((status, err), (0, b""))

    def test_reads_whole_body(self):
        # The body goes on far past the first line; the page still answers
        # and takes what it needs from the first line.
        body = b"username=Ann\n" + b"x" * (1 << 20)
        status, out, _ = run({"REQUEST_METHOD": "POST"}, body)
        self.assertEqual(status, 0)
        self.assertEqual(out, HEAD + started(b"Ann") + TYPE + hello(b"Ann") +
                         LINKS)


class Origin(unittest.TestCase):
    def test_cases(self):
        # What a browser says of where the form came from; curl and old
        # browsers say nothing.
        cases = [
            ({"HTTP_ORIGIN": "http://evil.example", "HTTP_HOST": "site:8080"},
             False),
            ({"HTTP_ORIGIN": "null", "HTTP_HOST": "site:8080"}, False),
            ({"HTTP_ORIGIN": "http://evil.example"}, False),
            ({"HTTP_SEC_FETCH_SITE": "cross-site", "HTTP_HOST": "site"},
             False),
            ({"HTTP_ORIGIN": "http://evil.example",
              "HTTP_SEC_FETCH_SITE": "cross-site", "HTTP_HOST": "site"}, False),
            ({"HTTP_ORIGIN": "http://site:8080", "HTTP_HOST": "site:8080",
              "HTTP_SEC_FETCH_SITE": "same-origin"}, True),
            # Debian's nginx passes Host without its port.
            ({"HTTP_ORIGIN": "http://site:8080", "HTTP_HOST": "site"}, True),
            ({"HTTP_ORIGIN": "https://[2001:db8::1]:8443",
              "HTTP_HOST": "[2001:db8::1]:8443"}, True),
            ({"HTTP_SEC_FETCH_SITE": "same-origin", "HTTP_HOST": "site"},
             True),
            ({"HTTP_HOST": "site"}, True),
        ]
        for headers, kept in cases:
            with self.subTest(headers=headers):
                status, out, err = run({"REQUEST_METHOD": "POST", **headers},
                                       b"username=Ann")
                self.assertEqual(out, HEAD + (started(b"Ann") + TYPE +
                                              hello(b"Ann") if kept else
                                              TYPE + CROSS_SITE) + LINKS)
                self.assertEqual((status, err), (0, b""))

    def test_view_ignores_origin(self):
        # Only a POST sets a cookie; a view from anywhere shows the session.
        env = {"REQUEST_METHOD": "GET", "HTTP_ORIGIN": "http://evil.example",
               "HTTP_HOST": "site", "HTTP_COOKIE": "username=Ann"}
        self.assertEqual(run(env)[1], HEAD + TYPE + welcome(b"Ann") + LINKS)


class Get(unittest.TestCase):
    def test_cases(self):
        cases = [
            (None, NO_SESSION),
            ("", NO_SESSION),
            ("username=Ann", welcome(b"Ann")),
            ("a=1; username=Ann+Lee%21", welcome(b"Ann Lee!")),
            ("username=%3Cb%3E", welcome(b"&lt;b&gt;")),
            ("username=<b>", welcome(b"&lt;b&gt;")),
            ("username=", NO_SESSION),
            ("xusername=Ann", NO_SESSION),
            ("username=Ann; destroyed", NO_SESSION),
            ("destroyed", NO_SESSION),
            ("username=undestroyed", NO_SESSION),
            ("username=Ann; Destroyed", welcome(b"Ann")),
        ]
        for method in ("GET", "HEAD", "PUT"):
            for cookie, want in cases:
                with self.subTest(method=method, cookie=cookie):
                    env = {"REQUEST_METHOD": method}
                    if cookie is not None:
                        env["HTTP_COOKIE"] = cookie
                    # A body that comes with the request is no name.
                    status, out, err = run(env, b"username=Eve")
                    # HEAD gets the same header block and no body.
                    whole = HEAD + TYPE + want + LINKS
                    if method == "HEAD":
                        whole = whole[:whole.index(b"\n\n") + 2]
                    self.assertEqual(out, whole)
                    self.assertEqual((status, err), (0, b""))


if __name__ == "__main__":
    unittest.main()
