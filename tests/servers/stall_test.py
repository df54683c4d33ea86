"""Kept connections that cannot stall: a server that keeps its connections
to a page's responders open between requests may hold more of them than
the page has workers, each worker holding several. Requests must still
be answered as they come, on whichever kept connection the server picks
and on a new one beside them, with no wait for another connection's next
request or for a time limit.

  stall_test.py NAME BUILD STATE WORKERS   NAME is a -fastcgi setup of
                                           server.py, started here from
                                           BUILD with WORKERS workers per
                                           page, in a folder of its own
                                           under STATE, and stopped here

The bounds are far past what a request takes (milliseconds) and short of
what a stall costs: a request that waits for a worker held by an idle
connection waits until the server's time limit for the page (5 s in the
tests), or for as long as the idle connection sends nothing.
"""
import os
import socket
import struct
import sys
import threading
import time
import unittest
from pathlib import Path

# No __pycache__ beside the sources for the shared modules.
sys.dont_write_bytecode = True
from own_setup import OwnSetup

NAME, BUILD, WORKERS = sys.argv[1], sys.argv[2], sys.argv[4]
STATE = Path(sys.argv[3]) / f"stall-{WORKERS}"
del sys.argv[1:]
PAGE = "query-mirror"
CLIENTS = 24  # at once, past the workers and the connections a server keeps
ONE = 2.0  # seconds, for any one request
SERIES = 100  # requests one after another,
ALL = 10.0  # in at most this many seconds


def fastcgi(params):
    """A request with those parameters and no body, on a connection that
    is not kept."""
    def record(kind, content):
        return struct.pack(">BBHHBx", 1, kind, 1, len(content), 0) + content

    def size(n):
        return struct.pack(">B", n) if n < 128 else struct.pack(">I", n | 1 << 31)
    pairs = b"".join(size(len(k)) + size(len(v)) + k + v
                     for k, v in params.items())
    return (record(1, struct.pack(">HB5x", 1, 0)) + record(4, pairs)
            + record(4, b"") + record(5, b""))


def answer(sock):
    """The STDOUT of the request on sock, read up to its END_REQUEST."""
    data, out = b"", b""
    while True:
        while len(data) >= 8:
            _, kind, _, n, pad = struct.unpack(">BBHHBx", data[:8])
            if len(data) < 8 + n + pad:
                break
            if kind == 3:
                return out
            if kind == 6:
                out += data[8:8 + n]
            data = data[8 + n + pad:]
        got = sock.recv(1 << 16)
        if not got:
            raise AssertionError(f"closed after {out[:200]!r}")
        data += got


class Stall(OwnSetup):
    NAME, BUILD, STATE, PAGE = NAME, BUILD, STATE, PAGE

    @classmethod
    def setUpClass(cls):
        os.environ["RESPONDER_WORKERS"] = WORKERS
        super().setUpClass()

    def ask(self, tag):
        """One request, checked and timed; its time in seconds."""
        query = f"stall={tag}"
        started = time.monotonic()
        r = self.client.get(self.client.C + PAGE + ".cgi?" + query)
        took = time.monotonic() - started
        self.assertEqual(r.status, 200, r.body[:200])
        self.assertIn(b"Raw query string: " + query.encode(), r.body)
        return took

    def crowd(self, each):
        """CLIENTS clients at once, each asking each requests in a row; the
        longest time one took."""
        took, failed = [], []

        def run(n):
            try:
                for i in range(each):
                    took.append(self.ask(f"{n}-{i}"))
            except Exception as e:  # reported below, in the test's thread
                failed.append(repr(e))

        threads = [threading.Thread(target=run, args=(n,))
                   for n in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failed, [])
        return max(took)

    def kept(self):
        """The connections the page's workers hold, {pid: count}: their
        sockets but the listening one."""
        held = {}
        for pid in self.responders():
            fds = Path(f"/proc/{pid}/fd")
            n = 0
            for fd in fds.iterdir():
                try:
                    n += os.readlink(fd).startswith("socket:")
                except OSError:  # closed while we looked
                    pass
            held[pid] = n - 1
        return held

    def test_more_kept_than_workers(self):
        self.assertLess(self.crowd(20), ONE)
        # What the test is about: the server keeps more connections than
        # the page has workers, so a worker holds several.
        held = self.kept()
        self.assertEqual(len(held), int(WORKERS), held)
        self.assertGreater(sum(held.values()), int(WORKERS), held)

        # One after another, each on a kept connection the server picks
        # (a stalled one waits for the others' idle ones).
        started = time.monotonic()
        for i in range(SERIES):
            self.assertLess(self.ask(f"series-{i}"), ONE, f"request {i}")
        self.assertLess(time.monotonic() - started, ALL)

        # A new connection beside the idle kept ones, straight to the
        # page's socket, as a server opens one when all its own are busy.
        sock = Path(self.info["top"]) / "state" / f"{PAGE}.sock"
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(ONE)
            started = time.monotonic()
            s.connect(str(sock))
            s.sendall(fastcgi({b"QUERY_STRING": b"stall=new",
                               b"REQUEST_METHOD": b"GET"}))
            out = answer(s)
            self.assertLess(time.monotonic() - started, ONE)
        self.assertIn(b"Raw query string: stall=new", out)

        # And a crowd again, on the connections kept from the first.
        self.assertLess(self.crowd(5), ONE)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
