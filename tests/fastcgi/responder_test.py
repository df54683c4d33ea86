"""Holds the FastCGI responders to what a server counts on: requests on a
kept connection, nothing left over from one request to the next, the body
in any records, broken records, SIGTERM, the workers and a wrong start;
and to what a process that may write to the socket cannot do: take a
worker down with a record, or hold one with a request it never finishes,
a kept connection it leaves idle or an answer it never reads.

Wherever a response is compared, it is compared with what the CGI program
of the same page gives for the same request, byte for byte.

    responder_test.py RESPONDERS_DIR PAGES_DIR [unittest arguments]
"""
import contextlib
import json
import multiprocessing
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


def record(kind, content=b"", rid=1, version=1, pad=0):
    """The record, or as many as the content needs; an empty one when the
    content is."""
    out = b""
    while True:
        piece, content = content[:0xFFFF], content[0xFFFF:]
        out += struct.pack(">BBHHBB", version, kind, rid, len(piece), pad, 0)
        out += piece + b"\0" * pad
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
    def __init__(self, path, limit=LIMIT):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(limit)
        try:
            self.sock.connect(path)
        except OSError:
            self.sock.close()
            raise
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

    def ends(self):
        """Whether the responder closes the connection, whatever it says
        before."""
        try:
            while self.next_record() is not None:
                pass
        except ConnectionResetError:
            pass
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

    def __init__(self, page, args=(), env=None, backlog=16):
        self.dir = tempfile.TemporaryDirectory(prefix="fcgi-")
        self.path = os.path.join(self.dir.name, "sock")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.path)
        listener.listen(backlog)
        self.errfile = open(os.path.join(self.dir.name, "stderr"), "w+b")
        self.name = page + ".fcgi"
        # In a session of its own, so that its workers go with it.
        self.proc = subprocess.Popen(
            [os.path.join(RESPONDERS, self.name), *args], stdin=listener,
            stdout=subprocess.DEVNULL, stderr=self.errfile, env=env or {},
            start_new_session=True)
        listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass  # it and its workers have ended
        self.proc.wait()
        self.errfile.close()
        self.dir.cleanup()

    def connect(self, limit=LIMIT):
        return Connection(self.path, limit)

    def ask(self, params, body=b"", limit=LIMIT, **kw):
        c = self.connect(limit)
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

    # query-mirror answers 274 bytes and twice the value: answers that end
    # just before, at and after the sizes where output is buffered and cut
    # into records (64 KiB, 128 KiB), and past them.
    SIZES = [65535, 65536, 65537, 65535 * 2, 131072, 131073, 196610, 250000]

    def test_answers_around_the_buffer_sizes(self):
        with Responder("query-mirror") as r:
            c = r.connect()
            for size in self.SIZES:
                with self.subTest(size=size):
                    params = {"QUERY_STRING": "a=" + "x" * ((size - 274) // 2)}
                    c.send(request(params, keep=True))
                    got = c.answer()
                    self.assertEqual(len(got[0]), size - size % 2)
                    self.assertSame(got, "query-mirror", params)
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
    BROKEN = "query-mirror.fcgi: a broken FastCGI record; the connection is closed\n"
    # name, bytes sent, whether we then close, what the responder does:
    # "closes" the connection at once (with a line on its own standard
    # error), or answers with a record of that type and content.
    CASES = [
        ("wrong version", record(BEGIN, struct.pack(">HB5x", 1, 0),
                                 version=2) + request(GOOD)[16:], False,
         "closes"),
        ("lengths that add up past 2 GiB",
         HEAD + record(PARAMS, struct.pack(">II", 0xC0000000, 0xC0000000)
                       + b"x" * 100) + record(PARAMS) + record(STDIN),
         False, "closes"),
        ("lengths of 2 GiB each, in a record of their own",
         HEAD + record(PARAMS, struct.pack(">II", 0xFFFFFFFF, 0xFFFFFFFF)),
         False, "closes"),
        ("params run past their record",
         HEAD + record(PARAMS, b"\x05\x7fNAMEVvalue") + record(PARAMS)
         + record(STDIN), False, "closes"),
        ("padding sent but not counted: a header read from it",
         HEAD + record(PARAMS, pairs(GOOD)) + b"\xaa" * 3 + record(PARAMS)
         + record(STDIN), False, "closes"),
        ("a begin record of 7 bytes",
         record(BEGIN, b"\0\1\0\0\0\0\0") + request(GOOD)[16:], False,
         "closes"),
        ("a body before the params end",
         HEAD + record(PARAMS, pairs(GOOD)) + record(STDIN, b"x"), False,
         "closes"),
        ("unknown record among the params",
         HEAD + record(99, b"abc") + record(PARAMS, pairs(GOOD))
         + record(PARAMS) + record(STDIN), False, "closes"),
        ("header cut short", HEAD[:5], True, None),
        ("closed mid-params", HEAD + record(PARAMS, pairs(GOOD))[:12], True,
         None),
        ("closed mid-padding", HEAD + record(PARAMS, pairs(GOOD), pad=7)[:-3],
         True, None),
        ("closed mid-stdin",
         request({"CONTENT_LENGTH": "100"})[:-8] + record(STDIN, b"x" * 40),
         True, None),
        ("unknown management record", record(99, b"", rid=0), False,
         (UNKNOWN_TYPE, b"\x63" + b"\0" * 7)),
        ("the values asked of the responder",
         record(GET_VALUES, pairs({"FCGI_MPXS_CONNS": "", "X": ""}), rid=0),
         False, (GET_VALUES_RESULT, pairs({"FCGI_MPXS_CONNS": "0"}))),
    ]

    def test_responder_goes_on(self):
        # A time limit that no case may wait for: "closes" is at once.
        with Responder("query-mirror", ["--timeout", "60"]) as r:
            closes = 0
            for name, data, close, then in self.CASES:
                with self.subTest(name):
                    c = r.connect(limit=10)
                    c.send(data)
                    c.wait_sent()
                    if close:
                        c.close()
                    elif then == "closes":
                        self.assertTrue(c.closed())
                        closes += 1
                    else:
                        _, kind, rid, content = c.next_record()
                        self.assertEqual((kind, rid, content), (*then[:1], 0,
                                                                then[1]))
                        # and the connection goes on
                        c.send(request(self.GOOD))
                        self.assertSame(c.answer(), "query-mirror", self.GOOD)
                    c.close()
                    self.assertSame(r.ask(self.GOOD), "query-mirror",
                                    self.GOOD)
                    self.assertIsNone(r.proc.poll())
                    # (A page whose connection closed mid-body says that
                    # its answer could not be written.)
                    self.assertEqual(r.err().count(self.BROKEN), closes)


class Burst(Case):
    """Connections that each send a record that would crash a worker, all
    at once and held open: each is closed, no worker ends, and a request
    after them is answered at once."""
    POISON = (record(BEGIN, struct.pack(">HB5x", 1, 0))
              + record(PARAMS, struct.pack(">II", 0xC0000000, 0xC0000000)))
    GOOD = {"QUERY_STRING": "after=burst"}

    def test_burst_then_a_request(self):
        with Responder("request-data", ["--workers", "2"],
                       backlog=1024) as r:
            held = []
            try:
                for _ in range(300):
                    c = r.connect(limit=5)
                    c.sock.sendall(self.POISON)
                    held.append(c)
                for c in held:
                    self.assertTrue(c.closed())
                self.assertSame(r.ask(self.GOOD, limit=5), "request-data",
                                self.GOOD)
            finally:
                for c in held:
                    c.close()
            self.assertFalse("ended by signal" in r.err(),
                             "a worker was ended by a signal")


class Held(Case):
    """What a process that may write to the socket does to hold a worker:
    the time limit (--timeout 1 here) lets each go, and with both workers
    held a new request is answered once it runs out."""
    GOOD = {"QUERY_STRING": "not=held"}
    WHOLE = request({"QUERY_STRING": "a=1", "CONTENT_LENGTH": "10"},
                    b"0123456789", chunk=5)
    LATE = ("query-mirror.fcgi: a request not sent whole in 1 s; the "
            "connection is closed\n")
    # name, the bytes sent at once, then bytes sent one every 0.2 s
    CASES = [
        ("nothing sent", b"", b""),
        ("half a header", WHOLE[:4], b""),
        ("the begin record alone", WHOLE[:16], b""),
        ("half the params", WHOLE[:24], b""),
        ("the body short of its length", WHOLE[:-(8 + 5) - 8], b""),
        # The page has what it reads, and answers; the rest is waited for.
        ("the body's end record missing", WHOLE[:-8], b""),
        # Every read gets a byte: only a limit on the whole request ends it.
        ("a byte at a time", b"", WHOLE),
    ]

    def test_held_connections_let_go(self):
        # Every case at once, each on a responder of its own, so that the
        # limits run out together.
        with contextlib.ExitStack() as stack:
            stop = threading.Event()
            threads = []

            def end_drips():
                stop.set()
                for t in threads:
                    t.join()
            stack.callback(end_drips)  # last, once the others are closed
            started = []
            for name, first, dripped in self.CASES:
                r = stack.enter_context(Responder(
                    "query-mirror", ["--workers", "2", "--timeout", "1"]))
                held = [r.connect() for _ in range(2)]
                for c in held:
                    stack.callback(c.close)
                    t = threading.Thread(target=self.drip,
                                         args=(c, first, dripped, stop))
                    t.start()
                    threads.append(t)
                started.append((name, r, held))
            for name, r, held in started:
                with self.subTest(name):
                    # Both workers hold a connection now (or soon): the
                    # next request waits for the limit, not for ever.
                    for _ in range(4):
                        self.assertSame(r.ask(self.GOOD, limit=5),
                                        "query-mirror", self.GOOD)
                    for c in held:
                        self.assertTrue(c.ends())
                    # (and a page whose body did not come says that its
                    # answer could not be written)
                    self.assertEqual(r.err().count(self.LATE), 2)

    @staticmethod
    def drip(c, first, dripped, stop):
        try:
            c.sock.sendall(first)
            for b in dripped:
                if stop.wait(0.2):
                    break
                c.sock.sendall(bytes([b]))
        except OSError:
            pass  # closed by the responder: what is tested

    def test_unread_answer_let_go(self):
        # A client that asks for a large answer and reads none of it: the
        # write that the server does not take for the limit fails.
        big = {f"BIG{i}": "v" * (1 << 20) for i in range(4)}
        with Responder("variable-dump", ["--timeout", "1"]) as r:
            c = r.connect()
            c.send(request(big))
            try:
                small = {"QUERY_STRING": "after"}
                self.assertSame(r.ask(small, limit=5), "variable-dump", small)
            finally:
                c.close()
            self.assertEqual(
                r.err(), "variable-dump: write error: Connection timed out\n")


class IdleKept(Case):
    """Kept connections left idle, as many as there are workers, hold no
    one up: a worker answers a new connection beside them, and each kept
    one still answers when its next request comes."""
    GOOD = {"QUERY_STRING": "k=1"}
    MOST = 64  # kept connections a worker holds

    def kept(self, r, n):
        conns = []
        for _ in range(n):
            c = r.connect()
            c.send(request(self.GOOD, keep=True))
            self.assertSame(c.answer(), "query-mirror", self.GOOD)
            conns.append(c)
        return conns

    def test_idle_kept_connections_hold_no_one(self):
        for args, n in (([], 1), (["--workers", "2"], 2)):
            with self.subTest(args=args), Responder("query-mirror",
                                                    args) as r:
                kept = self.kept(r, n)
                try:
                    for _ in range(4):
                        self.assertSame(r.ask(self.GOOD, limit=5),
                                        "query-mirror", self.GOOD)
                    for c in kept:
                        c.send(request(self.GOOD, keep=True))
                        self.assertSame(c.answer(), "query-mirror", self.GOOD)
                finally:
                    for c in kept:
                        c.close()
                self.assertEqual(r.err(), "")

    def test_past_the_most_the_longest_idle_goes(self):
        with Responder("query-mirror") as r:
            kept = self.kept(r, self.MOST + 1)
            try:
                self.assertTrue(kept[0].closed())
                for c in kept[1:]:
                    c.send(request(self.GOOD, keep=True))
                    self.assertSame(c.answer(), "query-mirror", self.GOOD)
            finally:
                for c in kept:
                    c.close()

    def test_kept_while_no_one_waits(self):
        with Responder("query-mirror") as r:
            c = r.connect()
            for _ in range(3):
                c.send(request(self.GOOD, keep=True))
                self.assertSame(c.answer(), "query-mirror", self.GOOD)
                time.sleep(0.3)
            c.close()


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


class Load:
    """Clients that ask one request after another, each on a connection of
    its own, from processes of their own (so that the responder always
    has one waiting); each counts the answers it got whole and the ones it
    did not."""

    def __init__(self, path, clients=8):
        self.path = path
        self.stop = multiprocessing.Event()
        self.whole = multiprocessing.Value("i", 0)
        self.failed = multiprocessing.Value("i", 0)
        self.procs = [multiprocessing.Process(target=self.run)
                      for _ in range(clients)]
        for p in self.procs:
            p.start()

    def run(self):
        data = request({"QUERY_STRING": "load=1"})
        while not self.stop.is_set():
            try:
                c = Connection(self.path, 5)
            except OSError:
                continue  # the responder has stopped
            try:
                c.send(data)
                c.answer()
                with self.whole.get_lock():
                    self.whole.value += 1
            except (OSError, AssertionError):
                with self.failed.get_lock():
                    self.failed.value += 1
            c.close()

    def until(self, n):
        """Waits for n more whole answers."""
        start = self.whole.value
        until(f"{n} answers", lambda: self.whole.value >= start + n)

    def end(self):
        self.stop.set()
        for p in self.procs:
            p.join(LIMIT)


def gone(pid):
    """Whether the process has ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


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

    def test_killed_master_ends_its_workers(self):
        with Responder("query-mirror", ["--workers", "2"]) as r:
            kids = self.workers(r, 2)
            r.proc.kill()
            r.proc.wait()
            for pid in kids:
                until(f"worker {pid} ended", lambda: gone(pid))

    def test_killed_in_a_request_replaced_at_once(self):
        # A worker that took a connection is no failure to start: however
        # soon it ends, another takes its place at once, kill after kill.
        with Responder("query-mirror", ["--workers", "1"]) as r:
            started = time.monotonic()
            for _ in range(5):
                (victim,) = self.workers(r, 1)
                c = r.connect()
                c.send(request(self.GOOD)[:20])
                until("the connection taken", lambda: sockets(victim) == 2)
                os.kill(victim, signal.SIGKILL)
                c.close()
                self.assertSame(r.ask(self.GOOD, limit=5), "query-mirror",
                                self.GOOD)
            # Five starts in a second each would take four seconds or more.
            self.assertLess(time.monotonic() - started, 3)
            self.assertEqual(r.err().count("was ended by signal 9"), 5)

    def test_term_under_load(self):
        # Clients keep both workers busy: SIGTERM to one ends it once its
        # request is answered, and another takes its place; SIGTERM to the
        # master ends them all, and it. No request is cut short.
        with Responder("query-mirror", ["--workers", "2"],
                       backlog=1024) as r:
            load = Load(r.path)
            try:
                load.until(200)
                victim = min(self.workers(r, 2))
                os.kill(victim, signal.SIGTERM)
                sent = time.monotonic()
                until("the worker ended", lambda: gone(victim))
                self.assertLess(time.monotonic() - sent, 1)
                load.until(200)
                self.assertEqual(load.failed.value, 0)
                kids = self.workers(r, 2)
                self.assertNotIn(victim, kids)
                r.proc.send_signal(signal.SIGTERM)
                sent = time.monotonic()
                self.assertEqual(r.proc.wait(LIMIT), 0)
                self.assertLess(time.monotonic() - sent, 1)
                for pid in kids:
                    self.assertTrue(gone(pid))
            finally:
                load.end()
            self.assertEqual(
                r.err(), f"query-mirror.fcgi: responder {victim} exited with "
                f"status 0; starting another\n")


class WrongStart(unittest.TestCase):
    PROGRAM = os.path.join(RESPONDERS, "query-mirror.fcgi")
    USAGE = ("usage: query-mirror.fcgi [--workers N] [--timeout SECONDS]   "
             "(N from 1 to 256, SECONDS from 1 to 3600, 5 without it)\n")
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
