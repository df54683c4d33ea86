"""The site over HTTPS on the setup's TLS port: what the plain HTTP/1.1
tests check of bodies and hung pages, over HTTP/1.1 with TLS and over
HTTP/2, and what only HTTP/2 lets a client do: many streams on a few
connections, and streams whose bodies never come.

  h2_test.py NAME STATE TEST...   NAME's address, TLS port and local
                                  authority are read from STATE/NAME.json,
                                  which server.py start wrote; each TEST
                                  is one of the classes below

HangOverH2 needs HANG_PAGE, as abuse_test.py's Hang does.
"""
import re
import subprocess
import sys
import tempfile
import time
import unittest

# No __pycache__ beside the sources for the shared modules.
sys.dont_write_bytecode = True
import abuse_test
import http_test
from client import C, NAME, gone, request
from h2 import Streams, authority, h2_raw, h2_request, tls_request

CLIENT_LIMIT = abuse_test.CLIENT_LIMIT


class EveryBodyOverTLS(http_test.EveryBody):
    send = staticmethod(tls_request)


class EveryBodyOverH2(http_test.EveryBody):
    send = staticmethod(h2_raw)
    # lighttpd 1.4.69 takes no HTTP/2 body without a content-length, for
    # any target, whatever server.stream-request-body says: 411, as over
    # HTTP/1.1 it answers a POST with neither length nor body.
    refused = ({"8 MiB without a length": 411}
               if NAME.startswith("lighttpd") else {})


class HangOverH2(abuse_test.Hang):
    send = staticmethod(h2_request)


class StoppedRespondersOverH2(abuse_test.StoppedResponders):
    send = staticmethod(h2_request)


def timed(send, target):
    """One GET by send: (status, or what went wrong, seconds it took)."""
    start = time.monotonic()
    try:
        status = send("GET", target, timeout=10).status
    except OSError as e:
        status = repr(e)
    return status, time.monotonic() - start


class HeldStreams(unittest.TestCase):
    """Connections that each open as many streams as the server lets one
    have at once, every one a POST to request-data whose body never comes.
    The server must answer everyone else at once, over HTTP/2 and over
    HTTP/1.1, the same page too; the streams it took up must end once it
    has waited the time it gives a client that sends nothing
    (CLIENT_TIMEOUT), and no page process may stay once the client has
    gone. (Apache takes up a few streams of each connection at a time, a
    thread and under CGI a page process for each, and the next ones when
    those have ended.)"""

    CONNECTIONS = 10
    PAGE = "request-data"
    # The most streams a connection opens when the server names no limit.
    MOST = 100

    def setUp(self):
        self.held = []

    def tearDown(self):
        for c in self.held:
            c.close()

    def test_bodies_never_sent(self):
        target = C + self.PAGE + ".cgi"
        for _ in range(self.CONNECTIONS):
            c = Streams()
            self.held.append(c)
            c.open(target, c.limit() or self.MOST)
        opened = time.monotonic()
        streams = sum(len(c.opened) for c in self.held)
        time.sleep(1)
        for what, send in (("HTTP/2", h2_request), ("HTTP/1.1", request)):
            for _ in range(3):
                status, took = timed(send, target)
                print(f"{NAME}: beside {streams} held streams, {what} "
                      f"took {took:.2f} s ({status})", file=sys.stderr)
                self.assertEqual(status, 200, what)
                self.assertLess(took, 2, what)
        within = CLIENT_LIMIT + 5
        time.sleep(max(0, opened + within - time.monotonic()))
        ends = [e for c in self.held for e in list(c.ended.values())]
        print(f"{NAME}: {len(ends)} of {streams} held streams (at most "
              f"{self.held[0].limit()} a connection) ended within {within} "
              f"s, after {min(t for t, _ in ends or [(0, 0)]):.1f} to "
              f"{max(t for t, _ in ends or [(0, 0)]):.1f} s: "
              f"{', '.join(sorted({str(how) for _, how in ends}))}",
              file=sys.stderr)
        for c in self.held:
            self.assertTrue(c.ended, f"no held stream ended in {within} s")
        for took, _ in ends:
            self.assertGreater(took, CLIENT_LIMIT - 1)
        for c in self.held:
            c.close()
        self.assertTrue(gone([self.PAGE], 5), "page processes stayed")


class ManyStreams(unittest.TestCase):
    """A thousand streams, a hundred at once on each of ten connections, or
    as many as the server lets one connection have (SETTINGS), by h2load:
    every request answered 2xx, none failed. Past its limit, a server
    refuses a stream (lighttpd and nginx, RST_STREAM REFUSED_STREAM,
    unprocessed, which a client may send again) or ends the connection
    (Apache, GOAWAY): its own answer either way, at once."""

    def test_thousand(self):
        c = Streams()
        c.close()
        at_once = min(c.limit() or 100, 100)
        with tempfile.NamedTemporaryFile() as form:
            form.write(b"name=Ann&lang=C")
            form.flush()
            for page, body in (("query-mirror", None),
                               ("request-data", form.name)):
                with self.subTest(page=page):
                    argv = ["h2load", "-n", "1000", "-c", "10",
                            "-m", str(at_once), "-H", "content-type: "
                            "application/x-www-form-urlencoded"]
                    argv += ["-d", body] if body else []
                    out = subprocess.run(
                        argv + [f"https://{authority()}{C}{page}.cgi?a=1"],
                        capture_output=True, text=True, timeout=120).stdout
                    print(f"{NAME}: {at_once} streams at once on each "
                          f"connection\n{out}", file=sys.stderr)
                    self.assertIn("Application protocol: h2", out)
                    done = re.search(r"requests: (\d+) total, \d+ started, "
                                     r"(\d+) done, (\d+) succeeded, (\d+) "
                                     r"failed, (\d+) errored", out)
                    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, "
                                      r"(\d+) 4xx, (\d+) 5xx", out)
                    if NAME == "apache2" and body:
                        # A known fault of mod_cgid under mod_http2: a few
                        # of 1,000 POSTs at once (0 to 16 seen) answer 500,
                        # "End of script output before headers" after
                        # "Broken pipe" writing the body, though every page
                        # exited 0. Each is still answered, and no more.
                        failed = int(codes.group(4))
                        self.assertEqual(done.group(2), "1000", out)
                        self.assertLessEqual(failed, 30, out)
                        self.assertEqual(codes.groups()[:3],
                                         (str(1000 - failed), "0", "0"), out)
                        continue
                    self.assertEqual(done.groups(),
                                     ("1000", "1000", "1000", "0", "0"), out)
                    self.assertEqual(codes.groups(), ("1000", "0", "0", "0"),
                                     out)

    def test_past_the_limit(self):
        c = Streams()
        try:
            limit = c.limit()
            c.open(C + "request-data.cgi", limit + 4)
            time.sleep(2)
            ended = dict(c.ended)
        finally:
            c.close()
        print(f"{NAME}: {limit + 4} streams where {limit} are let: "
              f"{sorted(ended.items())[:6]}", file=sys.stderr)
        if NAME.startswith("apache2"):
            self.assertEqual(len(ended), limit + 4)
            self.assertLessEqual({how for _, how in ended.values()},
                                 {"GOAWAY", "closed"})
        else:
            self.assertEqual(sorted(ended), [1 + 2 * n for n in range(
                limit, limit + 4)])
            self.assertEqual({how for _, how in ended.values()},
                             {"RST_STREAM 7"})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
