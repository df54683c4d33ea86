"""What each web server hands a CGI program: the same probe requests
through every setup of site/, answered by request-data, side by side.

  compare.py BUILD MD HTML [NAME...]
      starts each setup (all six unless NAMEs are given) from BUILD on free
      loopback ports, as the server tests do, sends it every probe over
      each protocol, stops it by process id, and writes the report as
      Markdown to MD and as a page of the site to HTML. Exits 1, writing
      nothing, when a setup does not start.

The protocols: HTTP/1.1, HTTP/1.1 over TLS and HTTP/2 over TLS, each probe
over those it makes sense on, and the plain GET over IPv6 as well. The
HTTP/1.1 probes go as raw bytes, over TLS the same bytes; HTTP/2 probes go
as frames of our own, which send the fields as listed and show the error a
server answers with (a stream reset, the connection closed), and a body
larger than the server's first window goes with curl.

request-data answers each probe with what it was handed, as JSON: the
meta-variables with their verdicts, the headers, the server's own
variables and the body it could read. The report keeps what differs: what
changes with the protocol, then for each protocol a summary (setup by
rule) and each probe's variables that some setup sets otherwise than for
a plain GET, or that the probe is about.
"""
import base64
import datetime
import html
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field, replace
from http import HTTPStatus
from pathlib import Path
from urllib.parse import urlsplit

sys.dont_write_bytecode = True
import framing
import server
from framing import (ACK, CONTINUATION, DATA, ENABLE_PUSH, END_HEADERS,
                     END_STREAM, ERRORS, FRAME, GOAWAY, HEADERS,
                     INITIAL_WINDOW_SIZE, PING, PREFACE, RST_STREAM, SETTINGS,
                     WINDOW, WINDOW_UPDATE, frame, literal, unpadded)
from wire import chunks, parse

# Each setup: the name server.py knows it by, how the report calls it, and
# the Debian packages whose versions it is.
SETUPS = [
    ("lighttpd", "lighttpd mod_cgi", ["lighttpd"]),
    ("apache2", "Apache mod_cgid", ["apache2"]),
    ("nginx", "nginx + fcgiwrap", ["nginx", "fcgiwrap"]),
    ("lighttpd-fastcgi", "lighttpd mod_fastcgi", ["lighttpd"]),
    ("apache2-fastcgi", "Apache mod_proxy_fcgi", ["apache2", "spawn-fcgi"]),
    ("nginx-fastcgi", "nginx fastcgi_pass", ["nginx", "spawn-fcgi"]),
]
TITLES = {name: title for name, title, _ in SETUPS}

PAGE = b"/cgi-bin/C/request-data.cgi"
FORM = ("Content-Type", b"application/x-www-form-urlencoded")
MULTIPART = (b"--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n"
             b"hello\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\";"
             b" filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
             b"line one\nline two\n\r\n--XyZ--\r\n")
# The PATH the setups are started with, Debian's own, so that the report
# shows what a server passes on of its environment and nothing of the
# machine it was made on.
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


# The protocols a probe goes over: (id, how the report calls it).
PROTOCOLS = [("http1", "HTTP/1.1"), ("tls", "HTTP/1.1 over TLS"),
             ("h2", "HTTP/2 over TLS")]
ALL = ("http1", "tls", "h2")
HTTP1 = ("http1", "tls")  # what HTTP/2 cannot say: chunks, HTTP/1.0, ...
MIB = 1 << 20


@dataclass
class Probe:
    """One request. host is the Host header's value ({port} is filled in),
    or None for none (over HTTP/2, :authority's); send is how the body
    goes: "length" with its Content-Length, "chunked", or "bare", with
    neither. focus: the variables the probe is about, shown whether they
    differ or not. over: the protocols it goes over. exact: over HTTP/2,
    the names go as written, not in lower case as they must."""
    id: str
    title: str
    method: str = "GET"
    path: bytes = b""
    query: bytes = None
    headers: list = field(default_factory=list)
    body: bytes = None
    send: str = "length"
    host: str = "127.0.0.1:{port}"
    version: str = "HTTP/1.1"
    focus: tuple = ()
    over: tuple = ALL
    exact: bool = False

    def target(self):
        target = PAGE + self.path
        if self.query is not None:
            target += b"?" + self.query
        return target

    def wire(self, port):
        """The request's bytes over HTTP/1.1: its head, and the body as it
        is sent."""
        lines = [f"{self.method} ".encode() + self.target() + b" " +
                 self.version.encode()]
        if self.host is not None:
            lines.append(b"Host: " + self.host.format(port=port).encode())
        lines.append(b"Connection: close")
        headers = list(self.headers)
        body = self.body or b""
        if self.body is not None and self.send == "length":
            headers.append(("Content-Length", str(len(body)).encode()))
        if self.send == "chunked":
            headers.append(("Transfer-Encoding", b"chunked"))
            body = chunks(body)
        lines += [n.encode() + b": " + v for n, v in headers]
        return b"\r\n".join(lines) + b"\r\n\r\n", body

    def fields(self, port):
        """The request's fields over HTTP/2, as they go: names in lower
        case unless the probe is exact."""
        fields = [(":method", self.method.encode()), (":scheme", b"https"),
                  (":authority", self.host.format(port=port).encode()),
                  (":path", self.target())]
        fields += [(n if self.exact else n.lower(), v)
                   for n, v in self.headers]
        if self.body is not None and self.send == "length":
            fields.append(("content-length", str(len(self.body)).encode()))
        return fields


BODY = ("CONTENT_LENGTH", "CONTENT_TYPE")
CASE = [("X-UPPER", b"upper"), ("X-MiXed-CaSe", b"mixed")]
HOST = ("HTTP_HOST", "SERVER_NAME", "SERVER_PORT")
PROBES = [
    Probe("plain", "A plain GET", focus=("QUERY_STRING",)),
    Probe("query", "A plain query", query=b"a=1&b=2&a=3",
          focus=("QUERY_STRING",)),
    Probe("query-raw", "Raw < > \" ' { } | in the query",
          query=b"q=<b>\"x\"'y'{z}|w", focus=("QUERY_STRING",)),
    Probe("query-spaces", "Raw spaces in the query", query=b"q=a b  c",
          focus=("QUERY_STRING",)),
    Probe("query-escapes", "Percent-escapes: %2F %25 %41 %20 %3D",
          query=b"slash=%2F&pct=%25&A=%41&sp=%20&eq=%3D",
          focus=("QUERY_STRING",)),
    Probe("query-nul", "A percent-escaped NUL: %00", query=b"nul=%00",
          focus=("QUERY_STRING",)),
    Probe("query-stray", "A stray %: %zz, %4 and a % at the end",
          query=b"a=%zz&b=%4&c=%", focus=("QUERY_STRING", "REQUEST_URI")),
    Probe("path", "A path after the program", path=b"/extra/path",
          focus=("PATH_INFO", "PATH_TRANSLATED", "SCRIPT_NAME")),
    Probe("path-slash", "An encoded slash in that path", path=b"/a%2Fb",
          focus=("PATH_INFO", "PATH_TRANSLATED", "SCRIPT_NAME")),
    Probe("path-dots", "A .. in that path", path=b"/a/../b",
          focus=("PATH_INFO", "PATH_TRANSLATED", "SCRIPT_NAME")),
    Probe("post-form", "POST, a urlencoded form", method="POST",
          headers=[FORM], body=b"name=Ann+Lee&x=%3Cb%3E", focus=BODY),
    Probe("post-multipart", "POST, a multipart form", method="POST",
          headers=[("Content-Type", b"multipart/form-data; boundary=XyZ")],
          body=MULTIPART, focus=BODY),
    Probe("post-chunked", "POST, chunked, without Content-Length",
          method="POST", headers=[FORM], body=b"name=Ann+Lee", send="chunked",
          focus=BODY, over=HTTP1),
    Probe("post-bare", "POST without any length", method="POST",
          headers=[FORM], body=b"name=Ann+Lee", send="bare", focus=BODY),
    Probe("put", "PUT", method="PUT",
          headers=[("Content-Type", b"text/plain")], body=b"new text",
          focus=("REQUEST_METHOD",) + BODY),
    Probe("patch", "PATCH", method="PATCH",
          headers=[("Content-Type", b"application/json")],
          body=b'{"a": 1}', focus=("REQUEST_METHOD",) + BODY),
    Probe("delete", "DELETE", method="DELETE", focus=("REQUEST_METHOD",)),
    Probe("options", "OPTIONS", method="OPTIONS", focus=("REQUEST_METHOD",)),
    Probe("head", "HEAD", method="HEAD"),
    # An answer past the 8 KiB a FastCGI record of Apache's holds.
    Probe("head-big", "HEAD, of an answer past 8 KiB", method="HEAD",
          headers=[(f"X-Pad-{i}", b"p" * 1500) for i in (1, 2, 3)]),
    Probe("cookies", "Two Cookie headers",
          headers=[("Cookie", b"a=1"), ("Cookie", b"b=2")],
          focus=("HTTP_COOKIE",), over=HTTP1),
    Probe("crumbs", "Two Cookie fields (crumbs)",
          headers=[("Cookie", b"a=1"), ("Cookie", b"b=2")],
          focus=("HTTP_COOKIE",), over=("h2",)),
    Probe("dup", "Two headers of one other name",
          headers=[("X-Dup", b"one"), ("X-Dup", b"two")],
          focus=("HTTP_X_DUP",)),
    Probe("underscore", "X_Test beside X-Test",
          headers=[("X_Test", b"underscore"), ("X-Test", b"hyphen")],
          focus=("HTTP_X_TEST",)),
    Probe("proxy", "A Proxy header",
          headers=[("Proxy", b"http://203.0.113.9:3128")],
          focus=("HTTP_PROXY",)),
    Probe("auth", "Authorization: Basic",
          headers=[("Authorization", b"Basic " +
                    base64.b64encode(b"ann:secret"))],
          focus=("HTTP_AUTHORIZATION", "AUTH_TYPE", "REMOTE_USER")),
    Probe("empty", "A header with an empty value",
          headers=[("X-Empty", b"")], focus=("HTTP_X_EMPTY",)),
    Probe("big", "A 16 KiB header", headers=[("X-Big", b"b" * 16384)],
          focus=("HTTP_X_BIG",)),
    Probe("bytes", "Non-ASCII bytes in a header",
          headers=[("X-Bytes", b"caf\xc3\xa9 \xff\xfe")],
          focus=("HTTP_X_BYTES",)),
    Probe("case", "Header names in capitals and in mixed case",
          headers=CASE, focus=("HTTP_X_UPPER", "HTTP_X_MIXED_CASE")),
    Probe("case-wire", "Capitals in names on the HTTP/2 wire", headers=CASE,
          focus=("HTTP_X_UPPER", "HTTP_X_MIXED_CASE"), over=("h2",),
          exact=True),
    Probe("te", "TE: trailers", headers=[("TE", b"trailers")],
          focus=("HTTP_TE",)),
    Probe("host-port", "Host with a port", host="localhost:{port}",
          focus=HOST),
    Probe("host-bare", "Host without a port", host="localhost", focus=HOST),
    Probe("authority", "A Host field beside :authority, naming another host",
          headers=[("Host", b"other.example")], focus=HOST, over=("h2",)),
    Probe("http10", "HTTP/1.0 without Host", host=None, version="HTTP/1.0",
          focus=("SERVER_PROTOCOL", "HTTP_HOST", "SERVER_NAME"), over=HTTP1),
    Probe("expect", "Expect: 100-continue", method="POST",
          headers=[FORM, ("Expect", b"100-continue")], body=b"name=Ann+Lee",
          focus=("HTTP_EXPECT",) + BODY, over=HTTP1),
    Probe("charset", "Content-Type with a charset", method="POST",
          headers=[("Content-Type",
                    b"application/x-www-form-urlencoded; charset=UTF-8")],
          body=b"name=Z%C3%B6e", focus=BODY),
    Probe("post-64m", "POST, a 64 MiB body", method="POST",
          headers=[("Content-Type", b"application/octet-stream")],
          body=b"x" * (64 * MIB), focus=BODY, over=("h2",)),
]
PROBE = {p.id: p for p in PROBES}
# The plain GET over IPv6, naming the address it goes to.
IPV6 = replace(PROBE["plain"], host="[::1]:{port}")


@dataclass
class Seen:
    """What one setup made of one probe: the status it answered and, when
    request-data ran and answered, the variables it was handed (name and
    exact bytes, in the order the page lists them: the meta-variables,
    the headers, the others), the body bytes it read and the variables
    it found invalid, with the reasons. error says what came instead of
    an answer; after, how many bytes of body came with the answer to a
    HEAD, which must have none."""
    status: int  # None: no answer
    interim: list
    variables: list = None
    body: int = None
    invalid: list = None
    error: str = None
    after: int = 0

    @property
    def ran(self):
        return self.variables is not None

    def values(self, name):
        return [v for n, v in self.variables if n == name]


def exact(entry):
    """The bytes of a value request-data gave: it gives the exact bytes
    beside the text when they are not UTF-8."""
    if "value_base64" in entry:
        return base64.b64decode(entry["value_base64"])
    return entry["value"].encode()


# Variables whose values name this run's TLS session or stream, or this
# machine's certificate (its serial, its dates, itself), as the report
# puts them; the authority's name (with this machine's name and the day
# it was made) is AUTHORITY wherever it stands.
RUN_VALUES = {"SSL_SESSION_ID": b"SESSION_ID", "H2_STREAM_TAG": b"STREAM_TAG",
              "SSL_SERVER_M_SERIAL": b"SERIAL",
              "SSL_SERVER_V_START": b"NOT_BEFORE",
              "SSL_SERVER_V_END": b"NOT_AFTER",
              "SSL_SERVER_CERT": b"CERTIFICATE"}


def seen(reply, port, client_port, top, port_name=b"PORT", authority=None):
    """The reply as Seen, with the values that name this run (the install
    folder, the ports, the TLS session) put as PREFIX, PORT (or TLS_PORT),
    CLIENT_PORT and the like, so that setups and runs compare."""
    if reply.status != 200 or not reply.body:
        return Seen(reply.status, reply.interim)
    try:
        doc = json.loads(reply.body)
    except ValueError:
        return Seen(reply.status, reply.interim)
    entries = [(n, m) for n, m in doc["meta"].items() if m["state"] != "absent"]
    entries += [(h["variable"], h) for h in doc["headers"]]
    entries += [(o["variable"], o) for o in doc["other"]]

    def plain(name, value):
        value = value.replace(str(Path(top) / "site").encode(), b"PREFIX")
        value = value.replace(f":{port}".encode(), b":" + port_name)
        if authority:
            for form in (authority, authority.replace(",", "\\,")):
                value = value.replace(form.encode(), b"AUTHORITY")
        if value == str(port).encode():
            return port_name
        if name == "REMOTE_PORT" and value == str(client_port).encode():
            return b"CLIENT_PORT"
        if name in RUN_VALUES and value:
            return RUN_VALUES[name]
        return value

    return Seen(reply.status, reply.interim,
                [(n, plain(n, exact(e))) for n, e in entries],
                doc["body"]["length"],
                [(n, m["reason"]) for n, m in doc["meta"].items()
                 if m["valid"] is False])


@dataclass
class Target:
    """Where a probe goes: the address, the port, and for TLS the
    authority to trust, its name, and the protocol asked for."""
    address: str
    port: int
    ca: str = None
    alpn: str = None

    @property
    def authority(self):
        if self.ca is None:
            return None
        subject = ssl._ssl._test_decode_cert(self.ca)["subject"]
        return dict(f for rdn in subject for f in rdn)["commonName"]

    def connect(self, host):
        """A connection, over TLS when there is an authority to trust,
        naming host's name as a client of that host would (none for an
        address)."""
        sock = socket.create_connection((self.address, self.port), timeout=30)
        if self.ca is None:
            return sock
        context = ssl.create_default_context(cafile=self.ca)
        context.set_alpn_protocols([self.alpn])
        name = urlsplit("//" + (host or self.address)).hostname
        try:
            return context.wrap_socket(sock, server_hostname=name)
        except BaseException:
            sock.close()
            raise


def exchange(probe, to):
    """The probe sent once over HTTP/1.1: the reply's bytes, and the
    client's port."""
    head, body = probe.wire(to.port)
    with to.connect(probe.host and probe.host.format(port=to.port)) as s:
        client_port = s.getsockname()[1]
        s.sendall(head)
        data = b""
        if ("Expect", b"100-continue") in probe.headers:
            # Sends the body once the server has said to go on, or after
            # a second without an answer, as curl does.
            s.settimeout(1)
            try:
                data = s.recv(1 << 16)
            except socket.timeout:
                pass
            s.settimeout(30)
        try:
            s.sendall(body)
        except OSError:  # the server answered and closed without the body
            pass
        while chunk := s.recv(1 << 16):
            data += chunk
    return data, client_port


def curl(probe, to):
    """The probe sent once over HTTP/2 with curl, which sends the fields
    that fields() lists and nothing of its own, and keeps to the windows
    the server gives: the reply's bytes in HTTP/1.1's form, and the
    client's port."""
    host = probe.host.format(port=to.port)
    name = urlsplit("//" + host).hostname
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        args = ["curl", "-sS", "--http2", "--cacert", to.ca, "--max-time", "60",
                "--resolve", f"{name}:{to.port}:{to.address}",
                "--request-target", probe.target(), "-D", d / "head",
                "-o", d / "body", "-w", "%{local_port}",
                "-H", b"Host: " + host.encode(), "-H", "User-Agent:",
                "-H", "Accept:"]
        args += ["--head"] if probe.method == "HEAD" else ["-X", probe.method]
        for n, v in probe.headers:
            args += ["-H", n.encode() + (b": " + v if v else b";")]
        if probe.body is not None:
            (d / "sent").write_bytes(probe.body)
            args += ["--data-binary", f"@{d / 'sent'}"]
            if not any(n == "Content-Type" for n, _ in probe.headers):
                args += ["-H", "Content-Type:"]
            if probe.send == "bare":
                args += ["-H", "Content-Length:"]
        args.append(f"https://{name}:{to.port}/")
        run = subprocess.run(args, capture_output=True)
        if run.returncode:
            raise Refused(run.stderr.decode(errors="replace").strip())
        body = b"" if probe.method == "HEAD" else (d / "body").read_bytes()
        return (d / "head").read_bytes() + body, int(run.stdout)


class Refused(Exception):
    """The server answered with an error of the protocol, not a status."""


def frames(sock):
    """The frames the server sends, as (kind, flags, stream, payload);
    Refused when it closes before the answer is whole."""
    yield from framing.frames(sock)
    raise Refused("the connection closed without an answer")


def framed(probe, to):
    """The probe sent once over HTTP/2 in frames of our own, its fields as
    fields() lists them: the reply in HTTP/1.1's form, and the client's
    port."""
    block = b"".join(literal(n.encode(), v) for n, v in probe.fields(to.port))
    body = probe.body or b""
    assert len(body) <= WINDOW, "a body larger than the first window"
    window = (1 << 31) - 1  # all the answer may send, on the stream and all
    # No pushes, as browsers ask now and as curl does.
    settings = struct.pack(">HIHI", ENABLE_PUSH, 0, INITIAL_WINDOW_SIZE,
                           window)
    request = (PREFACE + frame(SETTINGS, 0, 0, settings) +
               frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", window - WINDOW)))
    parts = [block[i:i + FRAME] for i in range(0, len(block), FRAME)]
    for i, part in enumerate(parts):
        last = END_HEADERS if i == len(parts) - 1 else 0
        request += frame(CONTINUATION if i else HEADERS,
                         last | (0 if i or body else END_STREAM), 1, part)
    for i in range(0, len(body), FRAME):
        request += frame(DATA, END_STREAM if i + FRAME >= len(body) else 0, 1,
                         body[i:i + FRAME])
    with to.connect(probe.host.format(port=to.port)) as s:
        if s.selected_alpn_protocol() != "h2":
            raise Refused("the server did not agree to HTTP/2")
        client_port = s.getsockname()[1]
        s.sendall(request)
        status, answer = None, b""
        for kind, flags, stream, payload in frames(s):
            if kind == SETTINGS and not flags & ACK:
                s.sendall(frame(SETTINGS, ACK, 0))
            elif kind == PING and not flags & ACK:
                s.sendall(frame(PING, ACK, 0, payload))
            elif kind == GOAWAY:
                last, code = struct.unpack(">II", payload[:8])
                if code or last & 0x7fffffff < 1:  # else it answers stream 1
                    raise Refused(f"the connection was closed: GOAWAY "
                                  f"{ERRORS[code]}")
            elif stream != 1:
                continue
            elif kind == RST_STREAM:
                code = int.from_bytes(payload[:4], "big")
                raise Refused(f"the stream was reset: {ERRORS[code]}")
            elif kind == HEADERS and status is None:
                status = framing.status(unpadded(flags, payload, True))
                assert status, "the answer's first field is not :status"
            elif kind == DATA:
                answer += unpadded(flags, payload)
            if stream == 1 and kind in (HEADERS, DATA) and flags & END_STREAM:
                break
    return f"HTTP/2 {status}\r\n\r\n".encode() + answer, client_port


def send(probe, protocol, to, top):
    """The probe through the setup, as Seen. A server that refuses a request
    before reading all of it (a header too large, a body without a length)
    closes on bytes it left unread, and the reset that follows may reach
    the client before its answer: the probe is sent again, and a reset
    every time is what the report shows. An error of the protocol (a
    stream reset, a handshake refused) is shown as it came."""
    sender = exchange
    if protocol == "h2":
        sender = curl if len(probe.body or b"") > WINDOW else framed
    port_name = b"PORT" if to.ca is None else b"TLS_PORT"
    for _ in range(5):
        try:
            data, client_port = sender(probe, to)
        except (ConnectionResetError, BrokenPipeError):
            continue
        except (Refused, ssl.SSLError) as e:
            return Seen(None, [], error=str(e))
        after = b""
        if probe.method == "HEAD":
            front, sep, after = data.partition(b"\r\n\r\n")
            data = front + sep
        reply = parse(data, head=probe.method == "HEAD")
        return replace(seen(reply, to.port, client_port, top, port_name,
                            to.authority), after=len(after))
    return Seen(None, [], error="the connection was reset")


def targets(info):
    """Where each protocol goes on the setup that info (server.py's
    record) describes, for those it serves."""
    port = info["port"]
    out = {"http1": Target("127.0.0.1", port),
           "ipv6": Target("::1", urlsplit(info["url6"]).port)}
    if info.get("tls_port"):
        out["tls"] = Target("127.0.0.1", info["tls_port"], info["ca"],
                            "http/1.1")
        out["h2"] = Target("127.0.0.1", info["tls_port"], info["ca"], "h2")
    return out


def measure(info):
    """Every probe through the running setup over each protocol:
    {protocol: {probe id: Seen}}; over IPv6, the plain GET alone."""
    out = {}
    for protocol, to in targets(info).items():
        probes = [IPV6] if protocol == "ipv6" else [
            p for p in PROBES if protocol in p.over]
        out[protocol] = {p.id: send(p, protocol, to, info["top"])
                         for p in probes}
    return out


def versions(packages):
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Version}\n"]
                         + packages, capture_output=True, text=True)
    return out.stdout.strip().splitlines()


# Writing the report. Cells are lists of pieces, each ("code", bytes) for a
# value as it came or ("text", str); the two writers render them.

def shown(value):
    """A value as text that shows every byte: a byte that is not printable
    UTF-8 as \\xNN, a backslash as two, and a long value cut, with its
    length."""
    # A cut value shows its first 40 characters, which come from 160 bytes
    # at most (4 a character): only a few more than those are decoded.
    cut = len(value) > 80
    out = []
    for c in (value[:200] if cut else value).decode("utf-8",
                                                     "surrogateescape"):
        if "\udc80" <= c <= "\udcff":  # a byte that is not UTF-8
            out.append(f"\\x{ord(c) - 0xdc00:02x}")
        elif c == "\\":
            out.append("\\\\")
        elif c.isprintable():
            out.append(c)
        else:
            out.append("".join(f"\\x{b:02x}" for b in c.encode()))
    text = "".join(out)
    if cut:
        text = text[:40] + f"… ({len(value):,} bytes)"
    return text


def status_text(s):
    if s.status is None:
        return "no answer: " + (s.error or "the connection was reset")
    try:
        text = f"{s.status} {HTTPStatus(s.status).phrase}"
    except ValueError:
        text = str(s.status)
    if s.after:  # not how much: that varies with the run's ports and ids
        text += ", with a body, which HEAD must not have"
    return text


def values_cell(s, name):
    if not s.ran:
        return [("text", "not run: " + status_text(s))]
    values = s.values(name)
    if not values:
        return [("text", "absent")]
    cell = []
    for i, v in enumerate(values):
        if i:
            cell.append(("text", " and a second entry "))
        cell.append(("code", v) if v else ("text", "empty"))
    return cell


def named_cell(s, names):
    """NAME=value for each of names that is set, "no NAME" for the others."""
    if not s.ran:
        return [("text", "not run: " + status_text(s))]
    cell = []
    for name in names:
        if cell:
            cell.append(("text", ", "))
        values = s.values(name)
        if not values:
            cell.append(("text", f"no {name}"))
        for i, v in enumerate(values):
            cell.append(("text", " and " if i else ""))
            cell.append(("code", name.encode() + b"=" + v))
    return cell


def body_cell(s):
    if not s.ran:
        return [("text", "not run: " + status_text(s))]
    return named_cell(s, ["CONTENT_LENGTH"]) + [
        ("text", f"; read {s.body} bytes")]


def verdict_cell(s):
    if not s.ran:
        return [("text", "not run: " + status_text(s))]
    if not s.invalid:
        return [("text", "valid")]
    return [("text", "; ".join(f"{n} invalid: {r}" for n, r in s.invalid))]


MUST = ["GATEWAY_INTERFACE", "QUERY_STRING", "REMOTE_ADDR", "REQUEST_METHOD",
        "SCRIPT_NAME", "SERVER_NAME", "SERVER_PORT", "SERVER_PROTOCOL",
        "SERVER_SOFTWARE"]
META = MUST + ["AUTH_TYPE", "CONTENT_LENGTH", "CONTENT_TYPE", "PATH_INFO",
               "PATH_TRANSLATED", "REMOTE_HOST", "REMOTE_IDENT", "REMOTE_USER"]


def own_names(s):
    """The variables that are neither meta-variables nor headers."""
    return [n for n, _ in s.variables
            if n not in META and not n.startswith("HTTP_")]


def summary(results, info):
    """The summary rows of one protocol, for the probes that went over it:
    (rule, {setup: cell}); results is {setup: {probe id: Seen}}."""
    def row(title, probe, cell):
        if not all(probe in r for r in results.values()):
            return None
        return (title, {n: cell(r[probe]) for n, r in results.items()})

    def must(s):
        if not s.ran:
            return [("text", "not run: " + status_text(s))]
        missing = [n for n in MUST if not s.values(n)]
        return [("text", "all nine" if not missing else
                 "missing " + ", ".join(missing))]

    def empty(s):
        if not s.ran:
            return [("text", "not run: " + status_text(s))]
        # QUERY_STRING is empty without a query, as it must be.
        names = [n for n, v in s.variables
                 if n in META and n != "QUERY_STRING" and not v]
        return [("text", ", ".join(names) or "none")]

    def duplicates(s):
        if not s.ran:
            return [("text", "not run: " + status_text(s))]
        names = [n for n, _ in s.variables]
        twice = sorted({n for n in names if names.count(n) > 1})
        return [("text", ", ".join(twice) or "none")]

    def interim(s):
        return [("text", "100 Continue, then " + status_text(s)
                 if 100 in s.interim else "no 100; " + status_text(s))]

    def invalid(r):
        found = sorted({n for s in r.values() if s.ran for n, _ in s.invalid})
        return [("text", ", ".join(found) or "none")]

    def own(s):
        if not s.ran:
            return [("text", "not run: " + status_text(s))]
        return [("text", ", ".join(own_names(s)))]

    rows = [
        ("Debian packages", {n: [("text", "; ".join(info[n]))]
                             for n in results}),
        row("SERVER_SOFTWARE", "plain", lambda s: values_cell(s, "SERVER_SOFTWARE")),
        row("SERVER_PROTOCOL", "plain", lambda s: values_cell(s, "SERVER_PROTOCOL")),
        row("The nine MUST variables, on a GET", "plain", must),
        row("Meta-variables set empty on a GET", "plain", empty),
        row("Variables of its own, on a GET", "plain", own),
        row("Content-Type and Content-Length also as HTTP_", "post-form",
            lambda s: named_cell(s, ["HTTP_CONTENT_TYPE",
                                     "HTTP_CONTENT_LENGTH"])),
        row("Raw < > \" ' { } | in the query", "query-raw",
            lambda s: values_cell(s, "QUERY_STRING")),
        row("Raw spaces in the query", "query-spaces",
            lambda s: values_cell(s, "QUERY_STRING")),
        row("%2F %25 %41 %20 %3D in the query", "query-escapes",
            lambda s: values_cell(s, "QUERY_STRING")),
        row("%00 in the query", "query-nul",
            lambda s: values_cell(s, "QUERY_STRING")),
        row("A stray % in the query: %zz, %4, % at the end", "query-stray",
            lambda s: values_cell(s, "QUERY_STRING")),
        row("A path after the program", "path",
            lambda s: named_cell(s, ["PATH_INFO", "PATH_TRANSLATED"])),
        row("An encoded slash in that path", "path-slash",
            lambda s: named_cell(s, ["PATH_INFO"])),
        row("Two Cookie headers", "cookies",
            lambda s: values_cell(s, "HTTP_COOKIE")),
        row("Two Cookie fields (crumbs)", "crumbs",
            lambda s: values_cell(s, "HTTP_COOKIE")),
        row("Two X-Dup headers", "dup", lambda s: values_cell(s, "HTTP_X_DUP")),
        row("X_Test beside X-Test", "underscore",
            lambda s: values_cell(s, "HTTP_X_TEST")),
        row("A variable passed twice, for those two", "underscore", duplicates),
        row("Header names in capitals and in mixed case", "case",
            lambda s: named_cell(s, ["HTTP_X_UPPER", "HTTP_X_MIXED_CASE"])),
        row("Capitals in names on the HTTP/2 wire", "case-wire",
            lambda s: [("text", status_text(s))]),
        row("TE: trailers", "te", lambda s: named_cell(s, ["HTTP_TE"])),
        row("A Host field beside :authority", "authority",
            lambda s: named_cell(s, ["HTTP_HOST", "SERVER_NAME"])),
        row("Chunked POST without Content-Length", "post-chunked", body_cell),
        row("POST without any length", "post-bare", body_cell),
        row("POST, a 64 MiB body", "post-64m", body_cell),
        row("Proxy: header", "proxy", lambda s: named_cell(s, ["HTTP_PROXY"])),
        row("Authorization: Basic", "auth",
            lambda s: named_cell(s, ["HTTP_AUTHORIZATION", "AUTH_TYPE",
                                     "REMOTE_USER"])),
        row("A 16 KiB header", "big",
            lambda s: [("text", status_text(s))]),
        row("HEAD, of an answer past 8 KiB", "head-big",
            lambda s: [("text", status_text(s))]),
        row("HTTP/1.0 without Host", "http10",
            lambda s: named_cell(s, ["SERVER_NAME"])),
        row("Expect: 100-continue", "expect", interim),
        ("Variables request-data found invalid, in any probe",
         {n: invalid(r) for n, r in results.items()}),
    ]
    return [r for r in rows if r]


TLS_PREFIXES = ("SSL_", "TLS_", "HTTPS")


def tls_names(s):
    """The variables of a setup's own that speak of TLS."""
    return [n for n in own_names(s) if n.startswith(TLS_PREFIXES)]


def changes(results):
    """What changes with the protocol, one row a difference, over every
    setup: (rule, {setup: cell}); results is {setup: {protocol: {probe
    id: Seen}}}. A protocol a setup was not measured over is "not
    served". The rows a reader looks for come first, the lists of
    variables after."""
    def row(title, protocol, probe, cell):
        cells = {}
        for n, r in results.items():
            s = r.get(protocol, {}).get(probe)
            cells[n] = cell(s) if s else [("text", "not served")]
        return (title, cells)

    def tls(s):
        if not s.ran:
            return [("text", "not run: " + status_text(s))]
        return [("text", ", ".join(tls_names(s)) or "none")]

    def apart(protocol, base):
        cells = {}
        for n, r in results.items():
            s = r.get(protocol, {}).get("plain")
            b = r.get(base, {}).get("plain")
            if not s or not b:
                cells[n] = [("text", "not served")]
            elif not s.ran or not b.ran:
                cells[n] = [("text", "not run: " + status_text(
                    s if not s.ran else b))]
            else:
                names = [m for m, _ in s.variables + b.variables
                         if s.values(m) != b.values(m)
                         and not m.startswith(TLS_PREFIXES)]
                names = list(dict.fromkeys(names))
                cells[n] = named_cell(s, names) if names else [
                    ("text", "none")]
        return cells

    return [
        row("HTTPS and REQUEST_SCHEME, over TLS", "tls", "plain",
            lambda s: named_cell(s, ["HTTPS", "REQUEST_SCHEME"])),
        row("The TLS protocol it names", "tls", "plain",
            lambda s: named_cell(s, ["SSL_PROTOCOL"])),
        row("SNI, on a GET to localhost over TLS", "tls", "host-port",
            lambda s: named_cell(s, ["SSL_TLS_SNI"])),
        row("SERVER_PORT, over TLS", "tls", "plain",
            lambda s: values_cell(s, "SERVER_PORT")),
        row("SERVER_PROTOCOL, over HTTP/2", "h2", "plain",
            lambda s: values_cell(s, "SERVER_PROTOCOL")),
        row("request-data's verdicts, on a GET over HTTP/2", "h2", "plain",
            verdict_cell),
        row("Two Cookie fields (crumbs), over HTTP/2", "h2", "crumbs",
            lambda s: values_cell(s, "HTTP_COOKIE")),
        row("Header names in capitals, sent in lower case over HTTP/2",
            "h2", "case",
            lambda s: named_cell(s, ["HTTP_X_UPPER", "HTTP_X_MIXED_CASE"])),
        row("Capitals in names on the HTTP/2 wire", "h2", "case-wire",
            lambda s: [("text", status_text(s))]),
        row("TE: trailers, over HTTP/2", "h2", "te",
            lambda s: named_cell(s, ["HTTP_TE"])),
        row("A Host field beside :authority, over HTTP/2", "h2", "authority",
            lambda s: named_cell(s, ["HTTP_HOST", "SERVER_NAME"])),
        row("POST without any length, over HTTP/2", "h2", "post-bare",
            body_cell),
        row("POST, a 64 MiB body, over HTTP/2", "h2", "post-64m", body_cell),
        row("HEAD, of an answer past 8 KiB, over HTTP/2", "h2", "head-big",
            lambda s: [("text", status_text(s))]),
        row("A 16 KiB header, over HTTP/2", "h2", "big",
            lambda s: [("text", status_text(s))]),
        row("Raw spaces in the query, over HTTP/2", "h2", "query-spaces",
            lambda s: values_cell(s, "QUERY_STRING")),
        row("REMOTE_ADDR and SERVER_ADDR, over IPv6", "ipv6", "plain",
            lambda s: named_cell(s, ["REMOTE_ADDR", "SERVER_ADDR"])),
        # The long lists last.
        ("Other variables of a GET over TLS, beside HTTP/1.1",
         apart("tls", "http1")),
        ("Other variables of a GET over HTTP/2, beside HTTP/1.1 over TLS",
         apart("h2", "tls")),
        ("Other variables of a GET over IPv6, beside IPv4",
         apart("ipv6", "http1")),
        row("Its TLS variables, on a GET over TLS", "tls", "plain", tls),
    ]


def probe_rows(results, probe):
    """A probe's rows: its answer, the variables it is about, then every
    variable that some setup passed otherwise than for the plain GET (all
    of them for the plain GET itself), the body it read and the verdict."""
    names = list(probe.focus)
    for n, r in results.items():
        s, base = r[probe.id], r["plain"]
        if not s.ran:
            continue
        for name, _ in s.variables:
            if name in names:
                continue
            if probe.id == "plain" or s.values(name) != base.values(name):
                names.append(name)
        if base.ran:
            names += [m for m, _ in base.variables
                      if not s.values(m) and m not in names]
    def row(title, cell):
        return (title, {n: cell(r[probe.id]) if r[probe.id].ran else
                        [("text", "—")] for n, r in results.items()})

    rows = [("answer", {n: [("text", status_text(r[probe.id]))]
                        for n, r in results.items()})]
    rows += [row(name, lambda s: values_cell(s, name)) for name in names]
    if probe.body is not None:
        rows.append(row("body read", lambda s: [("text", f"{s.body} bytes")]))
    if probe.method != "HEAD":
        rows.append(row("verdict", verdict_cell))
    return rows


def request_text(probe, protocol):
    """The probe as it goes over the protocol: HTTP/1.1's bytes, or
    HTTP/2's fields, one a line."""
    port = "TLS_PORT" if protocol in ("tls", "h2") else "PORT"
    if protocol == "h2":
        lines = [n.encode() + b": " + v for n, v in probe.fields(0)]
        text = b"\n".join(lines) + b"\n\n" + (probe.body or b"")
    else:
        head, body = probe.wire(0)
        text = head + body
    text = text.replace(b":0\r\n", f":{port}\r\n".encode()).replace(
        b":0\n", f":{port}\n".encode())
    lines = [shown(line) if len(line) > 80 else
             line.decode("utf-8", "backslashreplace")
             for line in text.replace(b"\r\n", b"\n").split(b"\n")]
    return "\n".join(lines).rstrip("\n")


TITLE = "What each server hands a CGI program"


def intro(when):
    return [("text", f"Measured on {when} with script/compare-servers: each "
             "probe request went to "), ("code", PAGE),
            ("text", " through each setup of the site's configs (site/), on "
             "loopback ports, over HTTP/1.1, over HTTP/1.1 with TLS and "
             "over HTTP/2 with TLS (each probe over those it makes sense "
             "on; the plain GET over IPv6 as well), and request-data "
             "answered with what it was handed. HTTP/2 probes went as the "
             "comparison's own frames, with exactly the fields shown, and "
             "the 64 MiB body with curl. "),
            ("code", b"PREFIX"),
            ("text", " stands for the folder the site was installed in, "),
            ("code", b"PORT"), ("text", " and "), ("code", b"TLS_PORT"),
            ("text", " for the server's ports, "), ("code", b"CLIENT_PORT"),
            ("text", " for the client's, and names in capitals such as "),
            ("code", b"SESSION_ID"),
            ("text", " for what names one run's TLS session or this "
             "machine's certificate. A value is shown as it came, with "
             "bytes that are not printable UTF-8 as \\xNN and a backslash "
             "as two; a long one is cut. Where a server did not run the "
             "page, its answer stands in the first row.")]


def cell(pieces):
    """A cell's pieces as HTML, which Markdown takes as it is."""
    return "".join(f"<code>{html.escape(shown(v), False)}</code>"
                   if kind == "code" else html.escape(v, False)
                   for kind, v in pieces)


def protocols_of(results):
    """The protocols the report has a section for, in order."""
    return [(p, title) for p, title in PROTOCOLS
            if any(p in r for r in results.values())]


def over(results, protocol):
    """{setup: {probe id: Seen}} over one protocol."""
    return {n: r[protocol] for n, r in results.items()}


def probes_over(protocol):
    return [p for p in PROBES if protocol in p.over]


CHANGES = "What changes with the protocol"


def markdown(results, info, when):
    names = list(results)
    out = ["<!-- Written by script/compare-servers; do not edit by hand. -->",
           "", f"# {TITLE}", "", cell(intro(when)), ""]

    def table(rows):
        def line(cells):
            return "| " + " | ".join(c.replace("|", "&#124;")
                                     for c in cells) + " |"
        out.append(line([""] + [html.escape(TITLES[n], False) for n in names]))
        out.append("|---" * (len(names) + 1) + "|")
        for title, cells in rows:
            out.append(line([html.escape(title, False)] +
                            [cell(cells[n]) for n in names]))
        out.append("")

    out += [f"## {CHANGES}", ""]
    table(changes(results))
    for protocol, title in protocols_of(results):
        out += [f"## Over {title}", "", "### Summary", ""]
        table(summary(over(results, protocol), info))
        out += ["### Each probe", ""]
        for probe in probes_over(protocol):
            out += [f"#### {html.escape(probe.title, False)}", "", "```http",
                    request_text(probe, protocol), "```", ""]
            table(probe_rows(over(results, protocol), probe))
    return "\n".join(out)


# The page: one section a protocol, and a switch of radio buttons that
# shows one of them, without script; the switch and each table's head stay
# in view. Below 50em each row is a list, a setup a line, or one line for
# every setup when they all agree (the cell of class "all", hidden above).
STYLE = """body{font:15px/1.45 system-ui,sans-serif;margin:0 auto;max-width:110em;
padding:0 1em 2em}table{border-collapse:collapse;margin:.5em 0 1.5em;
width:100%;table-layout:fixed}th,td{border:1px solid #ccc;padding:.25em .4em;
text-align:left;vertical-align:top;overflow-wrap:break-word}tbody th{width:11em}
thead th{position:sticky;top:2.4em;background:#e8eef4;z-index:1}
tbody th{background:#f6f6f6}tr.same td{color:#666}td.all{display:none}
code,pre{font:13px ui-monospace,monospace;overflow-wrap:anywhere}
pre{background:#f6f6f6;padding:.5em;overflow-x:auto;white-space:pre-wrap}
.over{position:absolute;opacity:0;pointer-events:none}
nav{position:sticky;top:0;z-index:2;background:#fff;height:2.4em;
display:flex;gap:.4em;align-items:center;border-bottom:1px solid #ccc;
flex-wrap:wrap;overflow:hidden}nav label{padding:.1em .6em;border:1px solid #99a;
border-radius:1em;cursor:pointer;white-space:nowrap}section{display:none}
#over-http1:checked~#http1,#over-tls:checked~#tls,#over-h2:checked~#h2{display:block}
#over-http1:checked~nav [for=over-http1],#over-tls:checked~nav [for=over-tls],
#over-h2:checked~nav [for=over-h2]{background:#246;color:#fff}
.over:focus-visible~nav{outline:2px solid #246}
@media(max-width:50em){body{font-size:14px}nav{height:auto;min-height:2.4em;
font-size:13px}table,tbody,tr,th,td{display:block;width:auto}
thead{display:none}tr{border:1px solid #ccc;margin:0 0 .6em}
th,td{border:0}tbody th{width:auto}td{padding:.1em .5em}
td::before{content:attr(data-setup) ": ";color:#555;font-size:13px}
tr.same td{display:none}tr.same td.all{display:block}}"""


def page(results, info, when):
    names = list(results)

    def table(rows):
        out = ["<table><thead><tr><th></th>" + "".join(
            f"<th>{html.escape(TITLES[n])}</th>" for n in names) +
            "</tr></thead><tbody>"]
        for title, cells in rows:
            same = len(names) > 1 and len({cell(cells[n]) for n in names}) == 1
            out.append(('<tr class="same">' if same else "<tr>") +
                       f"<th>{html.escape(title)}</th>" + "".join(
                f'<td data-setup="{html.escape(TITLES[n])}">'
                f"{cell(cells[n])}</td>" for n in names) +
                (f'<td class="all" data-setup="every setup">'
                 f"{cell(cells[names[0]])}</td>" if same else "") + "</tr>")
        return out + ["</tbody></table>"]

    protocols = protocols_of(results)
    out = ["<!DOCTYPE html>",
           "<!-- Written by script/compare-servers; do not edit by hand. -->",
           '<html lang="en"><head><meta charset="utf-8">',
           '<meta name="viewport" content="width=device-width, '
           'initial-scale=1">',
           f"<title>{TITLE}</title>",
           f"<style>{STYLE}</style></head><body>",
           '<p><a href="/">Home</a></p>',
           f"<h1>{TITLE}</h1>", f"<p>{cell(intro(when))}</p>"]
    out += [f'<input type="radio" name="over" class="over" id="over-{p}"'
            + (" checked" if i == 0 else "") + ">"
            for i, (p, _) in enumerate(protocols)]
    out.append('<nav aria-label="Protocol">Over' + "".join(
        f' <label for="over-{p}">{html.escape(title)}</label>'
        for p, title in protocols) + ' <a href="#changes">what changes</a>'
        "</nav>")
    out += [f'<h2 id="changes">{CHANGES}</h2>',
            "<p>Each row names the protocol it is about; the tables below "
            "show one protocol at a time, as the buttons above choose. "
            "Rows in grey are the same on every setup; on a narrow screen "
            "they take one line.</p>"]
    out += table(changes(results))
    for protocol, title in protocols:
        rows = over(results, protocol)
        out += [f'<section id="{protocol}">',
                f"<h2>Over {html.escape(title)}</h2>", "<h3>Summary</h3>"]
        out += table(summary(rows, info))
        out.append("<h3>Each probe</h3>")
        for probe in probes_over(protocol):
            out += [f'<h4 id="{protocol}-{probe.id}">'
                    f"{html.escape(probe.title)}</h4>",
                    f"<pre>{html.escape(request_text(probe, protocol))}</pre>"]
            out += table(probe_rows(rows, probe))
        out.append("</section>")
    return "\n".join(out + ["</body></html>", ""])


def write(results, md, page_path):
    info = {n: versions(next(p for s, _, p in SETUPS if s == n))
            for n in results}
    when = datetime.date.today().isoformat()
    release = Path("/etc/debian_version")
    if release.exists():
        when += f", Debian {release.read_text().strip()}"
    Path(md).write_text(markdown(results, info, when) + "\n")
    Path(page_path).write_text(page(results, info, when))


def run(build, names):
    """Each setup started, measured and stopped in turn: {name: results},
    and the names of those that did not start."""
    os.environ["PATH"] = PATH
    results, failed = {}, []
    with tempfile.TemporaryDirectory() as state:
        for name in names:
            record = Path(state) / f"{name}.json"
            try:
                started = server.start(name, build, record) == 0
            except (OSError, subprocess.CalledProcessError) as e:
                print(f"compare: {name}: {e}", file=sys.stderr)
                started = False
            if not started:
                failed.append(name)
                continue
            try:
                results[name] = measure(json.loads(record.read_text()))
            finally:
                server.stop(record, logs=lambda info: [])
    return results, failed


def main():
    build, md, page_path, *names = sys.argv[1:]
    unknown = [n for n in names if n not in TITLES]
    if unknown:
        print(f"compare: no setup {', '.join(unknown)}; the setups are "
              f"{', '.join(TITLES)}", file=sys.stderr)
        return 2
    results, failed = run(build, names or list(TITLES))
    if failed:
        print(f"compare: {', '.join(failed)} did not start; nothing written",
              file=sys.stderr)
        return 1
    write(results, md, page_path)
    print(f"Wrote {md} and {page_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
