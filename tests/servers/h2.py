"""HTTPS as the server tests speak it, on the setup's TLS port: HTTP/1.1
over TLS (raw, as client.request sends plain HTTP/1.1), HTTP/2 through
curl, and HTTP/2 frame by frame (Streams): a request with its body as the
test wants it sent, or streams that never send theirs. The certificate is
checked against the setup's local authority (INFO["ca"]), never taken on
trust.
"""
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from client import HOST, INFO
from framing import (ACK, DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS,
                     INITIAL_WINDOW_SIZE, MAX_CONCURRENT_STREAMS,
                     MAX_FRAME_SIZE, PING, PREFACE, RST_STREAM, SETTINGS,
                     WINDOW_UPDATE, frame, frames, literal, status, unpadded)
from wire import Reply, chunks, parse

TLS_PORT = INFO.get("tls_port")
CA = INFO.get("ca")


def connect(protocol, timeout=30):
    """A TLS connection to the setup that agreed on protocol (ALPN)."""
    context = ssl.create_default_context(cafile=CA)
    context.set_alpn_protocols([protocol])
    s = socket.create_connection((HOST, TLS_PORT), timeout=timeout)
    # Each frame leaves when it is sent, not after the last one's ACK.
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    t = context.wrap_socket(s, server_hostname=HOST)
    assert t.selected_alpn_protocol() == protocol, t.selected_alpn_protocol()
    return t


def authority():
    return f"[{HOST}]:{TLS_PORT}" if ":" in HOST else f"{HOST}:{TLS_PORT}"


def tls_request(method, target, body=None, headers=(), chunked=False,
                timeout=30):
    """client.request over TLS: one request on a fresh connection, the
    reply read up to the server's close."""
    headers = [("Host", authority()), ("Connection", "close"), *headers]
    if chunked:
        headers.append(("Transfer-Encoding", "chunked"))
    elif body is not None:
        headers.append(("Content-Length", str(len(body))))
    head = f"{method} {target} HTTP/1.1\r\n".encode("latin-1") + b"".join(
        f"{n}: {v}\r\n".encode("latin-1") for n, v in headers) + b"\r\n"
    with connect("http/1.1", timeout) as s:
        s.sendall(head)
        if body is not None:
            s.sendall(chunks(body) if chunked else body)
        data = b""
        try:
            while chunk := s.recv(1 << 16):
                data += chunk
        except ssl.SSLEOFError:
            pass  # closed without close_notify: the reply is checked whole
    return parse(data)


def h2_request(method, target, body=None, headers=(), timeout=60):
    """One request over HTTP/2 on a fresh connection, by curl, a body with
    its content-length."""
    with tempfile.TemporaryDirectory() as d:
        argv = ["curl", "-sS", "--http2", "--cacert", CA, "--path-as-is",
                "-X", method, "-D", f"{d}/head", "-o", f"{d}/body",
                "-w", "%{http_version}", "--max-time", str(timeout)]
        for n, v in headers:
            argv += ["-H", f"{n}: {v}"]
        if body is not None:
            Path(d, "sent").write_bytes(body)
            argv += ["--data-binary", f"@{d}/sent"]
        r = subprocess.run(argv + [f"https://{authority()}{target}"],
                           stdin=subprocess.DEVNULL, capture_output=True,
                           text=True)
        if r.returncode != 0:  # no answer: as a socket's error would say
            raise ConnectionError(f"curl: {r.stderr.strip()}")
        assert r.stdout == "2", f"answered over HTTP/{r.stdout}"
        return parse(Path(d, "head").read_bytes() +
                     Path(d, "body").read_bytes())


class Streams:
    """One HTTP/2 connection of its own making, frame by frame: exchange()
    sends a request, its body with a content-length or without one, and
    reads the reply; open() opens streams that say they have a body and
    send none of it. What the server does with each stream is kept as it
    arrives: ended[stream] is (seconds after its HEADERS, what ended it:
    the reply's status, or "RST_STREAM n", or "GOAWAY" or "closed" for the
    connection)."""

    def __init__(self, timeout=5):
        self.sock = connect("h2", timeout)
        self.sock.settimeout(None)
        # lock guards what the reader changes; sending has its own, that
        # a send that waits for the server never holds up the reader.
        self.lock = threading.Condition()
        self.sending = threading.Lock()
        self.opened, self.ended = {}, {}
        self.bodies, self.done = {}, {}
        self.settings = {}
        self.next = 1
        # What the server lets this side send: the connection's window and
        # each stream's, which its SETTINGS and WINDOW_UPDATEs set.
        self.window, self.windows = 65535, {}
        # The largest windows, that no reply waits for a WINDOW_UPDATE.
        self.send(SETTINGS, 0, 0,
                  struct.pack(">HI", INITIAL_WINDOW_SIZE, (1 << 31) - 1),
                  preface=True)
        self.send(WINDOW_UPDATE, 0, 0, struct.pack(">I", (1 << 31) - 65536))
        self.got_settings = threading.Event()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        if not self.got_settings.wait(timeout):
            raise TimeoutError("no SETTINGS from the server")

    def send(self, kind, flags, stream, payload, preface=False):
        with self.sending:
            self.sock.sendall((PREFACE if preface else b"")
                              + frame(kind, flags, stream, payload))

    def headers(self, method, target, fields, end):
        """A new stream's HEADERS: its number."""
        block = b"".join(literal(n.encode(), v.encode()) for n, v in [
            (":method", method), (":scheme", "https"),
            (":authority", authority()), (":path", target), *fields])
        with self.lock:
            stream, self.next = self.next, self.next + 2
            self.opened[stream] = time.monotonic()
            self.windows[stream] = self.settings.get(INITIAL_WINDOW_SIZE,
                                                     65535)
            self.bodies[stream] = b""
        self.send(HEADERS, END_HEADERS | (END_STREAM if end else 0), stream,
                  block)
        return stream

    def open(self, target, count, length=100000):
        """count streams of POST target with that content-length, none of
        whose body comes."""
        for _ in range(count):
            self.headers("POST", target, [
                ("content-type", "application/x-www-form-urlencoded"),
                ("content-length", str(length))], end=False)

    def exchange(self, method, target, body=None, headers=(), chunked=False,
                 timeout=60):
        """One request on this connection, the body with its
        content-length, or with chunked set without one (DATA frames to
        the end of the stream, as HTTP/2, which has no chunked coding,
        sends a body of unknown length), and its reply: the status and the
        body, the other fields not decoded. The body goes as the server's
        windows let it, and stops once the reply is whole (a server may
        answer before it has the body, and reset the rest)."""
        fields = [(n.lower(), v) for n, v in headers]
        if body is not None and not chunked:
            fields.append(("content-length", str(len(body))))
        stream = self.headers(method, target, fields, end=body is None)
        deadline = time.monotonic() + timeout
        sent = 0
        while body is not None and sent < len(body):
            with self.lock:
                while (min(self.window, self.windows[stream]) <= 0
                       and stream not in self.done):
                    if not self.lock.wait(deadline - time.monotonic()):
                        raise TimeoutError(f"no window after {sent} bytes")
                if stream in self.done:
                    break
                n = min(self.window, self.windows[stream], len(body) - sent,
                        self.settings.get(MAX_FRAME_SIZE, 16384))
                self.window -= n
                self.windows[stream] -= n
            last = sent + n == len(body)
            self.send(DATA, END_STREAM if last else 0, stream,
                      body[sent:sent + n])
            sent += n
        with self.lock:
            while stream not in self.done:
                if not self.lock.wait(deadline - time.monotonic()):
                    raise TimeoutError("no whole reply")
        got, how = self.done[stream]
        if not isinstance(how, int):
            raise ConnectionError(f"stream {stream}: {how}")
        return Reply(how, [], got)

    def end(self, stream, how):
        """stream has ended, by a reply of status how or as how says."""
        with self.lock:
            if stream not in self.ended and stream in self.opened:
                self.ended[stream] = (time.monotonic() - self.opened[stream],
                                      how)
            self.lock.notify_all()

    def finish(self, stream):
        """stream's reply is whole."""
        with self.lock:
            if stream in self.ended:
                self.done[stream] = (self.bodies[stream],
                                     self.ended[stream][1])
            self.lock.notify_all()

    def read(self):
        try:
            for kind, flags, stream, payload in frames(self.sock):
                self.frame(kind, flags, stream, payload)
        except (OSError, ssl.SSLError):
            pass
        for s in list(self.opened):
            self.end(s, "closed")
            self.finish(s)

    def frame(self, kind, flags, stream, payload):
        if kind == SETTINGS and not flags & ACK:
            with self.lock:
                for i in range(0, len(payload), 6):
                    key, value = struct.unpack(">HI", payload[i:i + 6])
                    if key == INITIAL_WINDOW_SIZE:
                        for s in self.windows:
                            self.windows[s] += value - self.settings.get(
                                key, 65535)
                    self.settings[key] = value
                self.lock.notify_all()
            self.send(SETTINGS, ACK, 0, b"")
            self.got_settings.set()
        elif kind == PING and not flags & ACK:
            self.send(PING, ACK, 0, payload)
        elif kind == WINDOW_UPDATE:
            with self.lock:
                more = struct.unpack(">I", payload)[0] & 0x7fffffff
                if stream == 0:
                    self.window += more
                elif stream in self.windows:
                    self.windows[stream] += more
                self.lock.notify_all()
        elif kind == HEADERS:
            # The first HEADERS of a stream is its reply's (an interim
            # 1xx is not asked for); a later one, its trailers.
            if stream not in self.ended:
                self.end(stream, status(unpadded(flags, payload, True)))
            if flags & END_STREAM:
                self.finish(stream)
        elif kind == DATA:
            with self.lock:
                if stream in self.bodies:
                    self.bodies[stream] += unpadded(flags, payload)
            if flags & END_STREAM:
                self.finish(stream)
        elif kind == RST_STREAM:
            self.end(stream, "RST_STREAM %d" % struct.unpack(">I", payload)[0])
            with self.lock:
                # A reset after a whole reply (the server wants no more
                # of the body) leaves the reply as it was.
                if stream not in self.done:
                    self.done[stream] = (self.bodies.get(stream, b""),
                                         "RST_STREAM %d" % struct.unpack(
                                             ">I", payload)[0])
                self.lock.notify_all()
        elif kind == GOAWAY:
            last = struct.unpack(">I", payload[:4])[0] & 0x7fffffff
            for s in list(self.opened):
                if s > last:
                    self.end(s, "GOAWAY")
                    self.finish(s)

    def limit(self):
        """The server's SETTINGS_MAX_CONCURRENT_STREAMS, or None (no limit
        said)."""
        return self.settings.get(MAX_CONCURRENT_STREAMS)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.reader.join(5)


def h2_raw(method, target, body=None, headers=(), chunked=False, timeout=60):
    """One request over HTTP/2 on a fresh connection, by exchange(): the
    reply's status and body only. Where the server answers before the
    body is whole and resets the rest of the stream, as it may, curl
    reports a failure (error 92); this gives the answer."""
    c = Streams(timeout=timeout)
    try:
        return c.exchange(method, target, body, headers, chunked, timeout)
    finally:
        c.close()
