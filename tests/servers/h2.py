"""HTTPS as the server tests speak it: HTTP/1.1 over TLS on the setup's
TLS port (raw, as client.request sends plain HTTP/1.1), HTTP/2 through
curl, and a raw HTTP/2 connection that opens streams and sends none of
their bodies. The certificate is checked against the setup's local
authority (INFO["ca"]), never taken on trust.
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
from wire import chunks, parse

TLS_PORT = INFO.get("tls_port")
CA = INFO.get("ca")


def connect(protocol, timeout=30):
    """A TLS connection to the setup that agreed on protocol (ALPN)."""
    context = ssl.create_default_context(cafile=CA)
    context.set_alpn_protocols([protocol])
    s = socket.create_connection((HOST, TLS_PORT), timeout=timeout)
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


def h2_request(method, target, body=None, headers=(), chunked=False,
               timeout=60):
    """One request over HTTP/2 on a fresh connection, by curl. The body
    goes with its content-length, or, with chunked set, without any: in
    DATA frames up to the end of the stream, as HTTP/2 sends a body of
    unknown length (it has no chunked coding)."""
    with tempfile.TemporaryDirectory() as d:
        argv = ["curl", "-sS", "--http2", "--cacert", CA, "--path-as-is",
                "-X", method, "-D", f"{d}/head", "-o", f"{d}/body",
                "-w", "%{http_version}", "--max-time", str(timeout)]
        for n, v in headers:
            argv += ["-H", f"{n}: {v}"]
        if body is not None:
            Path(d, "sent").write_bytes(body)
            # -T of standard input streams it, with no length.
            argv += ["-T", "-"] if chunked else ["--data-binary",
                                                 f"@{d}/sent"]
        r = subprocess.run(
            argv + [f"https://{authority()}{target}"],
            stdin=open(f"{d}/sent", "rb") if chunked and body is not None
            else subprocess.DEVNULL, capture_output=True, text=True)
        if r.returncode != 0:  # no answer: as a socket's error would say
            raise ConnectionError(f"curl: {r.stderr.strip()}")
        assert r.stdout == "2", f"answered over HTTP/{r.stdout}"
        return parse(Path(d, "head").read_bytes() +
                     Path(d, "body").read_bytes())


# HTTP/2 frame types and flags of RFC 9113 that Streams uses.
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY = 0, 1, 3, 4, 6, 7
END_STREAM, ACK, END_HEADERS = 1, 1, 4
MAX_CONCURRENT_STREAMS = 3


def integer(value, prefix, first=0):
    """An HPACK integer with a prefix of that many bits."""
    top = (1 << prefix) - 1
    if value < top:
        return bytes([first | value])
    out, value = [first | top], value - top
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])


def literal(name, value):
    """A header field as HPACK writes it without indexing, its name and
    value as they are (no Huffman coding)."""
    name, value = name.encode(), value.encode()
    return (b"\x00" + integer(len(name), 7) + name + integer(len(value), 7)
            + value)


# :status as the first field of a reply: the static table's entries.
STATUSES = {0x88: 200, 0x89: 204, 0x8a: 206, 0x8b: 304, 0x8c: 400,
            0x8d: 404, 0x8e: 500}
# The Huffman codes of the digits (RFC 7541, appendix B): no code begins
# another.
DIGITS = {("00000", "0"), ("00001", "1"), ("00010", "2"), ("011001", "3"),
          ("011010", "4"), ("011011", "5"), ("011100", "6"),
          ("011101", "7"), ("011110", "8"), ("011111", "9")}


def status(block):
    """The :status of a reply's header block when it is the first field,
    as servers write it (a static entry, or a literal with the static
    name, plain or Huffman-coded); None when it is written otherwise."""
    if block[0] in STATUSES:
        return STATUSES[block[0]]
    if block[0] not in (0x48, 0x08, 0x18) or len(block) < 5:
        return None
    huffman, size = block[1] & 0x80, block[1] & 0x7f
    raw = block[2:2 + size]
    if not huffman:
        return int(raw)
    bits, text = "".join(f"{b:08b}" for b in raw), ""
    while len(text) < 3:
        code = next(((c, d) for c, d in DIGITS if bits.startswith(c)), None)
        if code is None:
            return None
        text, bits = text + code[1], bits[len(code[0]):]
    return int(text)


class Streams:
    """One HTTP/2 connection that opens streams whose bodies never come:
    each says it has a body (content-length) and sends none of it. What
    the server does with each is kept as it arrives: ended[stream] is
    (seconds after its HEADERS, what ended it: the reply's status, or
    "RST_STREAM n", or "GOAWAY" or "closed" for the connection)."""

    def __init__(self, timeout=5):
        self.sock = connect("h2", timeout)
        self.sock.settimeout(None)
        self.lock = threading.Lock()
        self.opened, self.ended = {}, {}
        self.settings = {}
        self.next = 1
        # The largest windows, that no reply waits for a WINDOW_UPDATE.
        self.send(SETTINGS, 0, 0, struct.pack(">HI", 4, (1 << 31) - 1),
                  preface=True)
        self.send(8, 0, 0, struct.pack(">I", (1 << 31) - 1 - 65535))
        self.got_settings = threading.Event()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        if not self.got_settings.wait(timeout):
            raise TimeoutError("no SETTINGS from the server")

    def send(self, kind, flags, stream, payload, preface=False):
        frame = struct.pack(">I", len(payload))[1:] + struct.pack(
            ">BBI", kind, flags, stream) + payload
        with self.lock:
            self.sock.sendall(
                (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" if preface else b"")
                + frame)

    def open(self, target, count, length=100000):
        """count streams of POST target with that content-length, none of
        whose body comes."""
        for _ in range(count):
            block = b"".join(literal(n, v) for n, v in [
                (":method", "POST"), (":scheme", "https"),
                (":authority", authority()), (":path", target),
                ("content-type", "application/x-www-form-urlencoded"),
                ("content-length", str(length))])
            stream, self.next = self.next, self.next + 2
            self.opened[stream] = time.monotonic()
            self.send(HEADERS, END_HEADERS, stream, block)

    def end(self, stream, how):
        with self.lock:
            if stream not in self.ended and stream in self.opened:
                self.ended[stream] = (time.monotonic() - self.opened[stream],
                                      how)

    def read(self):
        buf = b""
        try:
            while True:
                while len(buf) < 9 or len(buf) < 9 + int.from_bytes(
                        buf[:3], "big"):
                    more = self.sock.recv(1 << 16)
                    if not more:
                        raise EOFError
                    buf += more
                size = int.from_bytes(buf[:3], "big")
                kind, flags, stream = struct.unpack(">BBI", buf[3:9])
                stream &= 0x7fffffff
                payload, buf = buf[9:9 + size], buf[9 + size:]
                if kind == SETTINGS and not flags & ACK:
                    for i in range(0, len(payload), 6):
                        key, value = struct.unpack(">HI", payload[i:i + 6])
                        self.settings[key] = value
                    self.send(SETTINGS, ACK, 0, b"")
                    self.got_settings.set()
                elif kind == PING and not flags & ACK:
                    self.send(PING, ACK, 0, payload)
                elif kind == HEADERS:
                    self.end(stream, status(payload[
                        (1 if flags & 8 else 0) + (5 if flags & 0x20 else 0):]))
                elif kind == RST_STREAM:
                    self.end(stream, "RST_STREAM %d"
                             % struct.unpack(">I", payload)[0])
                elif kind == GOAWAY:
                    for s in list(self.opened):
                        if s > struct.unpack(">I", payload[:4])[0] & 0x7fffffff:
                            self.end(s, "GOAWAY")
        except (EOFError, OSError, ssl.SSLError):
            pass
        for s in list(self.opened):
            self.end(s, "closed")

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
