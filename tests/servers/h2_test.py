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
from h2 import Streams, authority, h2_request, tls_request

CLIENT_LIMIT = abuse_test.CLIENT_LIMIT


class EveryBodyOverTLS(http_test.EveryBody):
    send = staticmethod(tls_request)


class EveryBodyOverH2(http_test.EveryBody):
    send = staticmethod(h2_request)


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
    HTTP/1.1, the same page too, and end every held stream within the
    time it gives a client that sends nothing (CLIENT_TIMEOUT), the page
    processes with them."""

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
            c.open(target, min(c.limit() or self.MOST, self.MOST))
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
        for c in self.held:
            c.reader.join(max(0.1, opened + within - time.monotonic()))
        ends = [e for c in self.held for e in c.ended.values()]
        hows = sorted({str(how) for _, how in ends})
        print(f"{NAME}: {len(ends)} of {streams} held streams (at most "
              f"{self.held[0].limit()} a connection) ended after "
              f"{min(t for t, _ in ends or [(0, 0)]):.1f} to "
              f"{max(t for t, _ in ends or [(0, 0)]):.1f} s: "
              f"{', '.join(hows)}", file=sys.stderr)
        self.assertEqual(len(ends), streams,
                         f"held streams left open after {within} s")
        for took, _ in ends:
            self.assertGreater(took, CLIENT_LIMIT - 1)
        self.assertTrue(gone([self.PAGE], 5), "page processes stayed")


class ManyStreams(unittest.TestCase):
    """A thousand streams at once, a hundred on each of ten connections
    (as many as the server lets each have), by h2load: every request
    answered 2xx, none failed."""

    def test_thousand(self):
        with tempfile.NamedTemporaryFile() as form:
            form.write(b"name=Ann&lang=C")
            form.flush()
            for page, body in (("query-mirror", None),
                               ("request-data", form.name)):
                with self.subTest(page=page):
                    argv = ["h2load", "-n", "1000", "-c", "10", "-m", "100",
                            "-H", "content-type: "
                            "application/x-www-form-urlencoded"]
                    argv += ["-d", body] if body else []
                    out = subprocess.run(
                        argv + [f"https://{authority()}{C}{page}.cgi?a=1"],
                        capture_output=True, text=True, timeout=120).stdout
                    print(out, file=sys.stderr)
                    self.assertIn("Application protocol: h2", out)
                    done = re.search(r"requests: (\d+) total, \d+ started, "
                                     r"(\d+) done, (\d+) succeeded, (\d+) "
                                     r"failed, (\d+) errored", out)
                    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, "
                                      r"(\d+) 4xx, (\d+) 5xx", out)
                    self.assertEqual(done.groups(),
                                     ("1000", "1000", "1000", "0", "0"), out)
                    self.assertEqual(codes.groups(), ("1000", "0", "0", "0"),
                                     out)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
