"""What a server must survive: pages that hang (CGI programs, or FastCGI
responders), clients that send their body slowly, and a thousand clients
at once.

  abuse_test.py NAME STATE TEST   NAME's address is read from STATE/NAME.json,
                                  which server.py start wrote; TEST is one
                                  of the classes below

Hang needs HANG_PAGE, the path of the built hang program; it is served as
PAGES_DIR/hang.cgi while the test runs.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

# No __pycache__ beside the sources for the shared module.
sys.dont_write_bytecode = True
from client import (C, ERROR_LOG, HOST, INFO, NAME, PAGES_DIR, PORT, get,
                    gone, head, processes, request)
import server

RESPONDERS_DIR = Path(INFO["top"]) / "site" / "fcgi-bin"

# How long the server lets a page go without output (PAGE_TIMEOUT, which
# server.py hands to the server's config), and how long a slow page of
# the test takes, well inside that.
CGI_LIMIT = INFO["page_timeout"]
SLOW = 2


class Hang(unittest.TestCase):
    """Pages that never answer: each request ends when the server's limit
    runs out, the program with it, and meanwhile the server answers
    everyone else."""

    # Under nginx each hung page holds one of fcgiwrap's processes: four
    # would stop a fcgiwrap started with -c 4. lighttpd gets one: with its
    # fault (below), ending the pages that started in one second drops the
    # limit of those that started in the next.
    HUNG = 1 if NAME == "lighttpd" else 4

    def setUp(self):
        shutil.copy(os.environ["HANG_PAGE"], PAGES_DIR / "hang.cgi")
        os.chmod(PAGES_DIR / "hang.cgi", 0o755)

    def tearDown(self):
        # The programs that no server ended (fcgiwrap never does) are
        # ended here.
        for pid in processes(["hang"]):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        (PAGES_DIR / "hang.cgi").unlink()

    def start(self, target, count, ends):
        """count requests for target, each in a thread that adds (status
        or error, seconds taken) to ends; waits until their programs
        run."""
        def one():
            start = time.monotonic()
            try:
                status = request("GET", target, timeout=CGI_LIMIT + 5).status
            except OSError as e:
                status = repr(e)
            ends.append((status, time.monotonic() - start))

        before = len(processes(["hang"]))
        threads = [threading.Thread(target=one) for _ in range(count)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 5
        while len(processes(["hang"])) < before + count:
            self.assertLess(time.monotonic(), deadline, "the pages did not start")
            time.sleep(0.05)
        return threads

    def ended(self, threads, ends, what):
        for t in threads:
            t.join()
        print(f"{NAME}, {what}: the hung requests ended after "
              f"{', '.join(f'{took:.1f} s ({status})' for status, took in ends)}",
              file=sys.stderr)
        # A request still open past CGI_LIMIT + 5 fails here: the client
        # gives up on it then.
        for status, took in ends:
            self.assertEqual(status, 504)
            self.assertGreater(took, CGI_LIMIT - 1)
            self.assertLess(took, CGI_LIMIT + 5)
        # fcgiwrap does not end a program whose request nginx gave up on:
        # it waits for it, however long.
        if NAME != "nginx" and not NAME.endswith("-fastcgi"):
            self.assertTrue(gone(["hang"], 5), "a hung page stayed")

    def test_limit(self):
        ends = []
        threads = self.start(C + "hang.cgi", self.HUNG, ends)
        start = time.monotonic()
        self.assertEqual(get(C + "greeting-page.cgi").status, 200)
        self.assertLess(time.monotonic() - start, 5, "while pages hang")
        self.ended(threads, ends, "alone")

    # lighttpd 1.4.69 loses the time limit of every page it starts while
    # an earlier one still runs, once that one has ended: those requests
    # are never ended, nor their programs.
    @(unittest.expectedFailure if NAME == "lighttpd" else lambda f: f)
    def test_limit_among_others(self):
        slow, ends = [], []
        first = self.start(C + f"hang.cgi?{SLOW}", 1, slow)
        threads = self.start(C + "hang.cgi", self.HUNG, ends)
        first[0].join()
        self.assertEqual(slow[0][0], 200)
        self.ended(threads, ends, "after a slow page")


class StoppedResponders(unittest.TestCase):
    """Hang for FastCGI responders, with the pages' own responders made to
    hang: every process of one page's responders stopped (SIGSTOP), so its
    requests wait with no answer. Each fails when the server's limit runs
    out, the server answers everyone else meanwhile, and once the
    responders go on the page answers again. The server ends no responder
    (it is not the page's process, but one for all its requests)."""

    PAGE = "greeting-data"
    HUNG = Hang.HUNG
    ended = Hang.ended

    def setUp(self):
        exe = str(RESPONDERS_DIR / f"{self.PAGE}.fcgi")
        self.stopped = [pid for pid, _ in server.tree(
            p for p, _ in INFO["pids"]) if server.program(pid) == exe]
        self.assertTrue(self.stopped, "no responder of " + self.PAGE)
        for pid in self.stopped:
            os.kill(pid, signal.SIGSTOP)

    def go_on(self):
        for pid in self.stopped:
            os.kill(pid, signal.SIGCONT)
        self.stopped = []

    tearDown = go_on

    def test_limit(self):
        ends = []

        def one():
            start = time.monotonic()
            try:
                status = request("GET", C + self.PAGE + ".cgi",
                                 timeout=CGI_LIMIT + 5).status
            except OSError as e:
                status = repr(e)
            ends.append((status, time.monotonic() - start))

        threads = [threading.Thread(target=one) for _ in range(self.HUNG)]
        for t in threads:
            t.start()
        start = time.monotonic()
        self.assertEqual(get(C + "greeting-page.cgi").status, 200)
        self.assertLess(time.monotonic() - start, 5, "while pages hang")
        self.ended(threads, ends, "stopped responders")
        # The responders answer the requests the server gave up on, into
        # closed connections, and then the next ones.
        self.go_on()
        deadline = time.monotonic() + 10
        while (status := get(C + self.PAGE + ".cgi").status) != 200:
            self.assertLess(time.monotonic(), deadline, status)
            time.sleep(0.2)


class SlowClients(unittest.TestCase):
    """Clients that send their body at a byte a second, each holding a page
    process and a server thread while it lasts, must not starve an
    ordinary request, and the server must end them."""

    CLIENTS = 450

    def setUp(self):
        self.clients = []
        self.stop = threading.Event()
        # A daemon: a test stopped half-way (Ctrl-C) must not wait for it.
        self.sender = threading.Thread(target=self.trickle, daemon=True)

    def tearDown(self):
        self.stop.set()
        if self.sender.is_alive():
            self.sender.join()
        for s in self.clients:
            s.close()

    def trickle(self):
        while not self.stop.wait(1):
            for s in self.clients:
                try:
                    s.send(b"x")
                except OSError:  # ended by the server
                    pass

    def test_slow_bodies(self):
        page = "inbound-report"
        for _ in range(self.CLIENTS):
            s = socket.create_connection((HOST, PORT), timeout=5)
            s.sendall(head("POST", C + page + ".cgi",
                           [("Content-Length", "100000")]))
            self.clients.append(s)
        self.sender.start()
        # Each client is held once its page has started.
        deadline = time.monotonic() + 5
        while (len(processes([page])) < self.CLIENTS
               and time.monotonic() < deadline):
            time.sleep(0.1)
        held = len(processes([page]))

        start = time.monotonic()
        r = request("GET", C + "greeting-page.cgi", timeout=10)
        took = time.monotonic() - start
        print(f"{NAME}: {held} slow clients held, another page took "
              f"{took:.2f} s", file=sys.stderr)
        self.assertEqual(r.status, 200)
        self.assertLess(took, 5)
        self.assertGreaterEqual(held, 400, "the slow clients were not held")

        # The server ends each, though it still sends: a 408, or a close.
        deadline = time.monotonic() + 60
        for s in self.clients:
            s.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                while s.recv(1 << 16):
                    pass
            except ConnectionResetError:
                pass
            except TimeoutError:
                self.fail("a slow client was not ended within 60 s")
        print(f"{NAME}: the last slow client was ended "
              f"{time.monotonic() - start:.1f} s after the ordinary request",
              file=sys.stderr)
        self.assertTrue(gone([page], 5), "page processes stayed")


class ManyClients(unittest.TestCase):
    """A thousand clients on one page at once: every request answered,
    none reset."""

    def test_thousand(self):
        out = subprocess.run(
            ["wrk", "-t", "8", "-c", "1000", "-d", "5", "--timeout", "10",
             f"http://{HOST}:{PORT}{C}name-form.cgi"],
            capture_output=True, text=True, check=True).stdout
        done = int(re.search(r"(\d+) requests in", out).group(1))
        print(out, file=sys.stderr)
        self.assertGreater(done, 1000, out)
        self.assertNotIn("Socket errors", out)
        self.assertNotIn("Non-2xx", out)
        self.assertNotIn(b"worker_connections are not enough",
                         ERROR_LOG.read_bytes())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
