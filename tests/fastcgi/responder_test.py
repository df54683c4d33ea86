"""Holds the FastCGI responders to what a server counts on: requests on a
kept connection, nothing left over from one request to the next, the body
in any records, broken records, SIGTERM, the workers and a wrong start.

Wherever a response is compared, it is compared with what the CGI program
of the same page gives for the same request, byte for byte.

    responder_test.py RESPONDERS_DIR PAGES_DIR [unittest arguments]
"""
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

RESPONDERS = sys.argv.pop(1)
PAGES = sys.argv.pop(1)
LIMIT = 20  # seconds; only ever reached by a hang

BEGIN, END, PARAMS, STDIN, STDOUT, STDERR = 1, 3, 4, 5, 6, 7
GET_VALUES, GET_VALUES_RESULT, UNKNOWN_TYPE = 9, 10, 11
KEEP_CONN = 1


def record(kind, content=b"", rid=1, version=1):
    """The record, or as many as the content needs; an empty one when the
    content is."""
    out = b""
    while True:
        piece, content = content[:0xFFFF], content[0xFFFF:]
        out += struct.pack(">BBHHBB", version, kind, rid, len(piece), 0, 0)
        out += piece
        if not content:
            return out


def length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pairs(params):
    return b"".join(length(len(n)) + length(len(v)) + n + v
                    for n, v in ((n.encode(), v.encode())
                                 for n, v in params.items()))


def request(params, body=b"", rid=1, keep=False, chunk=0xFFFF):
    """A whole request: the body in records of at most chunk bytes."""
    out = record(BEGIN, struct.pack(">HB5x", 1, KEEP_CONN if keep else 0), rid)
    if params:
        out += record(PARAMS, pairs(params), rid)
    out += record(PARAMS, b"", rid)
    for at in range(0, len(body), chunk):
        out += record(STDIN, body[at:at + chunk], rid)
    return out + record(STDIN, b"", rid)


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(LIMIT)
        self.sock.connect(path)
        self.buf = b""
        self.sender = None

    def close(self):
        self.sock.close()

    def send(self, data):
        """Sends in the background, so that a responder that answers
        before it has read everything never stalls us both."""
        self.wait_sent()
        self.sender = threading.Thread(target=self._sendall, args=(data,))
        self.sender.start()

    def _sendall(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            pass  # a responder that closed on us: what the test looks at

    def wait_sent(self):
        if self.sender:
            self.sender.join(LIMIT)
            self.sender = None

    def _read(self, n):
        while len(self.buf) < n:
            got = self.sock.recv(1 << 16)
            if not got:
                return None
            self.buf += got
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def next_record(self):
        """(version, type, request id, content), or None at the end."""
        head = self._read(8)
        if head is None:
            return None
        version, kind, rid, n, pad, _ = struct.unpack(">BBHHBB", head)
        content = self._read(n + pad)
        if content is None:
            raise AssertionError("a record cut short")
        return version, kind, rid, content[:n]

    def answer(self, rid=1):
        """stdout, stderr, application status and protocol status of the
        request, read up to its end."""
        out, err = b"", b""
        while True:
            r = self.next_record()
            if r is None:
                raise AssertionError(f"connection closed before the end; "
                                     f"stdout so far: {out[:200]!r}")
            _, kind, got_rid, content = r
            assert got_rid == rid, r
            if kind == STDOUT:
                out += content
            elif kind == STDERR:
                err += content
            elif kind == END:
                status, protocol = struct.unpack(">IB3x", content)
                self.wait_sent()
                return out, err, status, protocol
            else:
                raise AssertionError(f"unexpected record {r}")

    def closed(self):
        """Whether the responder closes the connection with nothing more
        said (a reset counts)."""
        try:
            return self.next_record() is None
        except ConnectionResetError:
            return True


def cgi(page, params, body=b""):
    """stdout, stderr and exit status of the CGI program."""
    r = subprocess.run([os.path.join(PAGES, page + ".cgi")], env=params,
                       input=body, capture_output=True, timeout=LIMIT)
    return r.stdout, r.stderr, r.returncode


def children(pid):
    kids = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                kids.add(int(entry))
    return kids


def sockets(pid):
    """How many sockets the process holds open."""
    n = 0
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            n += os.readlink(os.path.join(fds, fd)).startswith("socket:")
        except FileNotFoundError:
            pass  # closed while we looked (the child closes them as it starts)
    return n


def until(what, check):
    """Waits for check() to hold; fails after LIMIT seconds."""
    deadline = time.monotonic() + LIMIT
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"never: {what}")
        time.sleep(0.02)


class Responder:
    """One responder on a unix socket of its own, started as spawn-fcgi
    starts one and stopped by its pid; its own standard error in a file."""

    def __init__(self, page, args=(), env=None):
        self.dir = tempfile.TemporaryDirectory(prefix="fcgi-")
        self.path = os.path.join(self.dir.name, "sock")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.path)
        listener.listen(16)
        self.errfile = open(os.path.join(self.dir.name, "stderr"), "w+b")
        self.name = page + ".fcgi"
        self.proc = subprocess.Popen(
            [os.path.join(RESPONDERS, self.name), *args], stdin=listener,
            stdout=subprocess.DEVNULL, stderr=self.errfile, env=env or {})
        listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.errfile.close()
        self.dir.cleanup()

    def connect(self):
        return Connection(self.path)

    def ask(self, params, body=b"", **kw):
        c = self.connect()
        try:
            c.send(request(params, body, **kw))
            return c.answer()
        finally:
            c.close()

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.proc.wait(LIMIT)

    def err(self):
        self.errfile.seek(0)
        return self.errfile.read().decode(errors="replace")


class Case(unittest.TestCase):
    def assertSame(self, got, page, params, body=b""):
        """The FastCGI answer is the CGI program's, its exit status the
        request's application status, and the request was complete."""
        out, err, status, protocol = got
        want_out, want_err, want_status = cgi(page, params, body)
        self.assertEqual(out, want_out)
        self.assertEqual(err, want_err)
        self.assertEqual(status, want_status)
        self.assertEqual(protocol, 0)


class KeptConnection(Case):
    # Each first request carries a body the page leaves unread, in part or
    # whole; what follows on the connection must still be answered.
    CASES = [
        ("query-mirror", [({"QUERY_STRING": "a=1",
                            "CONTENT_LENGTH": str(1 << 20)}, b"q" * (1 << 20)),
                          ({"QUERY_STRING": "b=2"}, b""),
                          ({"QUERY_STRING": "c=3", "CONTENT_LENGTH": "1"},
                           b"z")]),
        ("body-mirror", [({"CONTENT_LENGTH": "3"}, b"abc\n" * 51200),
                         ({"CONTENT_LENGTH": "5"}, b"next\n"),
                         ({}, b"")]),
    ]

    def test_requests_answered_in_full(self):
        for page, requests in self.CASES:
            with self.subTest(page), Responder(page) as r:
                c = r.connect()
                for params, body in requests:
                    c.send(request(params, body, keep=True))
                    self.assertSame(c.answer(), page, params, body)
                c.close()


    def test_end_after_the_whole_body(self):
        # The request ends only once its whole body is read, though the
        # page wants 3 bytes of it: a server that keeps the connection
        # sends the next request as soon as it has that end, and what the
        # library had read past the body would be lost with the request.
        # The last 1,000 bytes are held back a second, with no answer meant
        # to come meanwhile.
        page, params, body = "body-mirror", {"CONTENT_LENGTH": "3"}, b"x" * 16384
        whole = request(params, body, keep=True)
        with Responder(page) as r:
            c = r.connect()
            c.sock.sendall(whole[:-1000])
            c.sock.settimeout(1)
            try:
                early = c.next_record()
            except TimeoutError:
                early = None
            self.assertIsNone(early, "an answer before the whole body")
            c.sock.settimeout(LIMIT)
            c.sock.sendall(whole[-1000:])
            self.assertSame(c.answer(), page, params, body)
            c.sock.sendall(request({"CONTENT_LENGTH": "5"}, b"next\n",
                                   keep=True))
            self.assertSame(c.answer(), page, {"CONTENT_LENGTH": "5"},
                            b"next\n")
            c.close()


class NothingKept(Case):
    # Requests in a row, on one kept connection and then on new ones: each
    # answer is the CGI program's for that request alone.
    SEQUENCES = [
        ("variable-dump", [{"A": "1", "QUERY_STRING": "x=1"}, {"B": "2"}, {}]),
        ("visit-second", [{"HTTP_COOKIE": "username=Ann"}, {},
                          {"HTTP_COOKIE": "destroyed"}]),
        ("query-mirror", [{"QUERY_STRING": "a=1&b=2&c=" + "x" * 100000},
                          {"QUERY_STRING": "d"}, {}]),
        ("request-data", [{"CONTENT_LENGTH": "9", "HTTP_COOKIE": "a=b",
                           "CONTENT_TYPE": "application/x-www-form-urlencoded",
                           "REQUEST_METHOD": "POST"}, {}]),
    ]

    def test_each_request_alone(self):
        for page, sequence in self.SEQUENCES:
            with self.subTest(page), \
                    Responder(page, env={"RESPONDER_MARK": "own"}) as r:
                def body(params):
                    return b"name=Bob\n" if "CONTENT_LENGTH" in params else b""
                answers = []
                c = r.connect()
                for params in sequence:
                    c.send(request(params, body(params), keep=True))
                    answers.append(c.answer())
                # A responder serves a kept connection until it closes.
                c.close()
                answers += [r.ask(params, body(params)) for params in sequence]
                for params, got in zip(sequence * 2, answers):
                    self.assertSame(got, page, params, body(params))
                    self.assertNotIn(b"RESPONDER_MARK", got[0])
                self.assertEqual(r.err(), "")

    # A client that goes away while a large response is written: the page
    # says so once, on the responder's own standard error (the request's
    # stream went with the connection), after whatever it logged before.
    WRITE_ERRORS = [
        ("variable-dump", {f"BIG{i}": "v" * (1 << 20) for i in range(8)},
         r"variable-dump: write error: [^\n]+\n"),
        ("query-mirror", {"QUERY_STRING": "&" + "a=b&" * 500000},
         r"(<empty field>\n)+query-mirror: write error: [^\n]+\n"),
    ]

    def test_write_error_ends_with_its_request(self):
        for page, big, said in self.WRITE_ERRORS:
            with self.subTest(page), Responder(page) as r:
                c = r.connect()
                c.send(request(big))
                self.assertEqual(c.next_record()[1], STDOUT)
                c.close()
                small = {"QUERY_STRING": "after"}
                self.assertSame(r.ask(small), page, small)
                self.assertRegex(r.err(), r"\A" + said + r"\Z")


class Body(Case):
    FORM = b"&".join(b"f%d=%d" % (i, i * i) for i in range(500))
    # page, params, body, record size, the length request-data reports
    CASES = [
        ("request-data", {"CONTENT_LENGTH": str(len(FORM)),
                          "CONTENT_TYPE": "application/x-www-form-urlencoded"},
         FORM, 7, len(FORM)),
        ("body-mirror", {"CONTENT_LENGTH": "12"}, b"one byte\nat a time", 1,
         None),
        ("request-data", {}, b"\x00\xff" * 50000, 4096, 100000),
        ("inbound-report", {"REQUEST_METHOD": "PUT"}, b"no length\nat all", 3,
         None),
        ("request-data", {"CONTENT_LENGTH": "10"}, b"0123456789" * 500,
         0xFFFF, 10),
        ("request-data", {"CONTENT_LENGTH": "10"}, b"0123456789" * 500, 9, 10),
    ]

    def test_records_and_lengths(self):
        for page, params, body, chunk, reported in self.CASES:
            with self.subTest(page=page, params=params, chunk=chunk), \
                    Responder(page) as r:
                split = r.ask(params, body, chunk=chunk)
                self.assertEqual(split, r.ask(params, body))
                self.assertSame(split, page, params, body)
                if reported is not None:
                    doc = json.loads(split[0].split(b"\n\n", 1)[1])
                    self.assertEqual(doc["body"]["length"], reported)


class BrokenRecords(Case):
    HEAD = record(BEGIN, struct.pack(">HB5x", 1, 0))
    GOOD = {"QUERY_STRING": "still=here"}
    # name, bytes sent, whether we then close, what the responder does:
    # "closes" the connection, or answers with a record of that type.
    CASES = [
        ("wrong version", record(BEGIN, struct.pack(">HB5x", 1, 0),
                                 version=2) + request(GOOD)[16:], False,
         "closes"),
        ("header cut short", HEAD[:5], True, None),
        ("params run past their record",
         HEAD + record(PARAMS, b"\x05\x7fNAMEVvalue") + record(PARAMS)
         + record(STDIN), False, "closes"),
        ("closed mid-params", HEAD + record(PARAMS, pairs(GOOD))[:12], True,
         None),
        ("closed mid-stdin",
         request({"CONTENT_LENGTH": "100"})[:-8] + record(STDIN, b"x" * 40),
         True, None),
        ("unknown record among the params",
         HEAD + record(99, b"abc") + record(PARAMS, pairs(GOOD))
         + record(PARAMS) + record(STDIN), False, "closes"),
        ("unknown management record", record(99, b"", rid=0), False,
         UNKNOWN_TYPE),
    ]

    def test_responder_goes_on(self):
        with Responder("query-mirror") as r:
            for name, data, close, then in self.CASES:
                with self.subTest(name):
                    c = r.connect()
                    c.send(data)
                    c.wait_sent()
                    if close:
                        c.close()
                    elif then == "closes":
                        self.assertTrue(c.closed())
                    else:
                        _, kind, rid, content = c.next_record()
                        self.assertEqual((kind, rid), (then, 0))
                        self.assertEqual(content, b"\x63" + b"\0" * 7)
                        # and the connection goes on
                        c.send(request(self.GOOD))
                        self.assertSame(c.answer(), "query-mirror", self.GOOD)
                    c.close()
                    self.assertSame(r.ask(self.GOOD), "query-mirror",
                                    self.GOOD)
                    self.assertIsNone(r.proc.poll())


class Term(Case):
    GOOD = {"QUERY_STRING": "a=1"}

    def test_idle_exits_at_once(self):
        with Responder("query-mirror") as r:
            self.assertSame(r.ask(self.GOOD), "query-mirror", self.GOOD)
            self.assertEqual(r.stop(), 0)
            self.assertEqual(r.err(), "")

    def test_request_in_hand_answered_first(self):
        with Responder("request-data") as r:
            params = {"CONTENT_LENGTH": "10"}
            whole = request(params, b"0123456789", chunk=5)
            last = 8 + 5 + 8  # the second piece of the body and its end
            # One request first, to its close: the responder is in its
            # loop and holds no socket but the listening one.
            c = r.connect()
            c.send(request(self.GOOD))
            c.answer()
            self.assertTrue(c.closed())
            c.close()
            c = r.connect()
            c.send(whole[:-last])
            # Once accepted, the request is the responder's to finish: its
            # connection is a second socket beside the listening one.
            until("the request accepted", lambda: sockets(r.proc.pid) == 2)
            r.proc.send_signal(signal.SIGTERM)
            c.send(whole[-last:])
            self.assertSame(c.answer(), "request-data", params, b"0123456789")
            c.close()
            self.assertEqual(r.proc.wait(LIMIT), 0)
            self.assertEqual(r.err(), "")


class Workers(Case):
    GOOD = {"QUERY_STRING": "w=1"}

    def workers(self, r, n):
        until(f"{n} workers", lambda: len(children(r.proc.pid)) == n)
        return children(r.proc.pid)

    def test_term_ends_all(self):
        with Responder("query-mirror", ["--workers", "2"]) as r:
            kids = self.workers(r, 2)
            for _ in range(4):
                self.assertSame(r.ask(self.GOOD), "query-mirror", self.GOOD)
            self.assertEqual(r.stop(), 0)
            for pid in kids:
                self.assertRaises(ProcessLookupError, os.kill, pid, 0)
            self.assertEqual(r.err(), "")

    def test_killed_worker_replaced(self):
        with Responder("query-mirror", ["--workers", "2"]) as r:
            kids = self.workers(r, 2)
            victim = min(kids)
            os.kill(victim, signal.SIGKILL)
            line = (f"query-mirror.fcgi: responder {victim} was ended by "
                    f"signal 9; starting another\n")
            until("the line on the master's stderr", lambda: r.err() == line)
            until("a new worker", lambda: len(children(r.proc.pid)) == 2
                  and victim not in children(r.proc.pid))
            for _ in range(6):
                self.assertSame(r.ask(self.GOOD), "query-mirror", self.GOOD)
            self.assertEqual(r.stop(), 0)
            self.assertEqual(r.err(), line)


class WrongStart(unittest.TestCase):
    PROGRAM = os.path.join(RESPONDERS, "query-mirror.fcgi")
    USAGE = "usage: query-mirror.fcgi [--workers N]   (N from 1 to 256)\n"
    HINT = ("query-mirror.fcgi: standard input is not a listening socket. "
            "This is a FastCGI responder: start it from a FastCGI process "
            "manager, for example spawn-fcgi -n -s SOCKET -- "
            "query-mirror.fcgi\n")

    def run_it(self, args, stdin):
        r = subprocess.run([self.PROGRAM, *args], stdin=stdin,
                           capture_output=True, timeout=LIMIT)
        return r.returncode, r.stderr.decode()

    def test_not_a_socket(self):
        read_end, write_end = os.pipe()
        with open(os.devnull) as null:
            for stdin in (null, read_end):
                with self.subTest(stdin=stdin):
                    self.assertEqual(self.run_it([], stdin), (2, self.HINT))
        os.close(read_end)
        os.close(write_end)

    def test_bad_workers(self):
        with tempfile.TemporaryDirectory() as d:
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(os.path.join(d, "sock"))
            listener.listen(1)
            for args in (["--workers", "0"], ["--workers", "257"],
                         ["--workers", "x"], ["--workers", ""],
                         ["--workers", "+2"], ["--workers", "2x"],
                         ["--workers"], ["--workers", "2", "3"], ["-w", "2"]):
                with self.subTest(args=args):
                    self.assertEqual(self.run_it(args, listener),
                                     (2, self.USAGE))
            listener.close()


if __name__ == "__main__":
    unittest.main()
