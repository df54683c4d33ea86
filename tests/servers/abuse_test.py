"""What a server must survive: pages that hang (CGI programs, or FastCGI
responders), clients that send their request slowly or take their answer
not at all, and thousands of clients at once.

  abuse_test.py NAME STATE TEST   NAME's address is read from STATE/NAME.json,
                                  which server.py start wrote; TEST is one
                                  of the classes below

Hang needs HANG_PAGE, the path of the built hang program; it is served as
PAGES_DIR/hang.cgi while the test runs.
"""
import os
import re
import resource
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
# How long the server lets a client send nothing of its request
# (CLIENT_TIMEOUT).
CLIENT_LIMIT = INFO["client_timeout"]


class Hang(unittest.TestCase):
    """Pages that never answer: each request ends when the server's limit
    runs out, the program with it, and meanwhile the server answers
    everyone else."""

    # Under nginx each hung page holds one of fcgiwrap's processes: four
    # would stop a fcgiwrap started with -c 4. lighttpd gets one: with its
    # fault (below), ending the pages that started in one second drops the
    # limit of those that started in the next.
    HUNG = 1 if NAME == "lighttpd" else 4
    # How the hung requests go (h2_test.py sends them over HTTP/2).
    send = staticmethod(request)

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
                status = self.send("GET", target,
                                   timeout=CGI_LIMIT + 5).status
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

    def test_limit_among_others(self):
        slow, ends = [], []
        first = self.start(C + f"hang.cgi?{SLOW}", 1, slow)
        threads = self.start(C + "hang.cgi", self.HUNG, ends)
        # lighttpd 1.4.69 loses the time limit of every page one of its
        # processes starts while an earlier one of that process still
        # runs, once that one has ended: those requests are never ended,
        # nor their programs. Its processes take connections as they come,
        # so the hung page shares the slow one's process or not.
        parents = {server.parent(pid) for pid in processes(["hang"])}
        lost = NAME == "lighttpd" and len(parents) == 1
        first[0].join()
        self.assertEqual(slow[0][0], 200)
        if lost:
            with self.assertRaises(AssertionError):
                self.ended(threads, ends, "after a slow page of its process")
        else:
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
    send = staticmethod(request)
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
                status = self.send("GET", C + self.PAGE + ".cgi",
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


class Trickled(unittest.TestCase):
    """A test's clients (self.clients), which self.sender, once started,
    sends BYTE a second each until the test ends."""

    BYTE = b"x"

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
                    s.send(self.BYTE)
                except OSError:  # ended by the server
                    pass


class SlowClients(Trickled):
    """Clients that send their body at a byte a second, each holding a page
    process and a server thread while it lasts, must not starve an
    ordinary request, and the server must end them."""

    CLIENTS = 450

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
            self.assertTrue(dropped(s, deadline),
                            "a slow client was not ended within 60 s")
        print(f"{NAME}: the last slow client was ended "
              f"{time.monotonic() - start:.1f} s after the ordinary request",
              file=sys.stderr)
        self.assertTrue(gone([page], 5), "page processes stayed")


def dropped(sock, deadline):
    """Whether the server ends sock, by a close or a reset, before the
    deadline (time.monotonic()'s), what it sends meanwhile read."""
    sock.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        while sock.recv(1 << 16):
            pass
    except ConnectionResetError:
        pass
    except TimeoutError:
        return False
    return True


def timed(target, body=None, headers=(), timeout=CGI_LIMIT + 5):
    """One request: (status, or what went wrong, seconds it took)."""
    start = time.monotonic()
    try:
        status = request("GET" if body is None else "POST", target, body,
                         headers, timeout=timeout).status
    except OSError as e:
        status = repr(e)
    return status, time.monotonic() - start


class FewSlowClients(unittest.TestCase):
    """A handful of clients on one page, more than it has workers (two per
    responder), each holding what it can: a body sent slowly, a body that
    stops, an answer never read. None may hold the page: each request
    beside them is answered at once. Under CGI each holds at most a page
    process of its own; under FastCGI it must hold no responder, so the
    server takes the whole body before it passes the request on, and the
    whole answer before the client does."""

    PAGE = "request-data"
    CLIENTS = 4

    def setUp(self):
        self.clients = []
        self.stop = threading.Event()
        self.sender = None

    def tearDown(self):
        self.stop.set()
        if self.sender:
            self.sender.join()
        for s in self.clients:
            s.close()

    def send(self, headers, body=b"", rcvbuf=None):
        """CLIENTS connections, each sent a POST to PAGE with headers and
        the start of its body."""
        for _ in range(self.CLIENTS):
            s = socket.socket()
            if rcvbuf:  # set before the connection, to keep the window small
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.settimeout(5)
            s.connect((HOST, PORT))
            s.sendall(head("POST", C + self.PAGE + ".cgi", headers) + body)
            self.clients.append(s)

    def answered(self, what):
        """Three requests to PAGE, a second apart, each answered 200 well
        inside the page's time limit (at which a request that waits for a
        held worker fails)."""
        time.sleep(1)
        for _ in range(3):
            status, took = timed(C + self.PAGE + ".cgi")
            print(f"{NAME}, {what}: another request took {took:.2f} s "
                  f"({status})", file=sys.stderr)
            self.assertEqual(status, 200, what)
            self.assertLess(took, 2, what)
            time.sleep(1)

    def test_slow_body(self):
        # 600 bytes a second, above Apache's MinRate, of a body that would
        # take hours.
        self.send([("Content-Length", "10000000"),
                   ("Content-Type", "application/octet-stream")])

        def trickle():
            while not self.stop.wait(0.1):
                for s in self.clients:
                    try:
                        s.send(b"x" * 60)
                    except OSError:  # ended by the server
                        pass

        self.sender = threading.Thread(target=trickle, daemon=True)
        self.sender.start()
        self.answered("bodies at 600 bytes/s")

    def test_held_body(self):
        # Ten bytes of a body, then nothing: each is closed once the server
        # has waited CLIENT_TIMEOUT seconds for more.
        self.send([("Content-Length", "10000000"),
                   ("Content-Type", "application/octet-stream")],
                  b"0123456789")
        sent = time.monotonic()
        self.answered("bodies that stop after 10 bytes")
        ends = []
        for s in self.clients:
            self.assertTrue(dropped(s, sent + CLIENT_LIMIT + 3),
                            f"a held body was not dropped within "
                            f"{CLIENT_LIMIT + 3} s")
            ends.append(time.monotonic() - sent)
        print(f"{NAME}: the held bodies were dropped after "
              f"{', '.join(f'{e:.1f}' for e in ends)} s", file=sys.stderr)
        for e in ends:
            self.assertGreater(e, CLIENT_LIMIT - 1)

    def test_unread_answer(self):
        # A form of 64 KiB of "&" is a request-data answer of 4.4 MB, more
        # than the sockets between page and client hold (an answer of
        # 1.1 MB fits in them here); the clients never read it.
        form = b"&" * (64 << 10)
        self.send([("Content-Length", str(len(form))),
                   ("Content-Type", "application/x-www-form-urlencoded")],
                  form, rcvbuf=4096)
        self.answered("answers never read")


class SlowHeaders(Trickled):
    """Thousands of clients from another address, each sending its headers
    a byte a second and never ending them: the server must still answer
    everyone else at once. No server's deadline ends such a client soon
    (lighttpd none at all): it must have room for them."""

    CLIENTS = 4000
    SOURCE = "127.0.0.2"
    BYTE = b"a"  # of X-Slow's value, which never ends

    def setUp(self):
        # A descriptor for each client, and some to spare.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < self.CLIENTS + 100:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        super().setUp()

    def test_crowd(self):
        crowd = 0
        for _ in range(self.CLIENTS):
            s = socket.socket()
            self.clients.append(s)
            s.bind((self.SOURCE, 0))
            s.settimeout(5)
            try:
                s.connect((HOST, PORT))
            except TimeoutError:  # the server takes no more connections
                break
            s.sendall(b"GET / HTTP/1.1\r\nX-Slow: ")
            crowd += 1
        self.sender.start()
        time.sleep(1)
        for _ in range(3):
            status, took = timed(C + "greeting-page.cgi", timeout=10)
            print(f"{NAME}: beside {crowd} slow headers, a page took "
                  f"{took:.2f} s ({status})", file=sys.stderr)
            self.assertEqual(status, 200)
            self.assertLess(took, 5)
            time.sleep(1)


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
