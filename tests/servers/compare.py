"""What each web server hands a CGI program: the same probe requests
through every setup of site/, answered by request-data, side by side.

  compare.py BUILD MD HTML [NAME...]
      starts each setup (all six unless NAMEs are given) from BUILD on a
      free loopback port, as the server tests do, sends it every probe,
      stops it by process id, and writes the report as Markdown to MD and
      as a page of the site to HTML. Exits 1, writing nothing, when a
      setup does not start.

request-data answers each probe with what it was handed, as JSON: the
meta-variables with their verdicts, the headers, the server's own
variables and the body it could read. The report keeps what differs: a
summary (setup by rule), then each probe's variables that some setup sets
otherwise than for a plain GET, or that the probe is about.
"""
import base64
import datetime
import html
import json
import os
import socket
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from http import HTTPStatus
from pathlib import Path
from urllib.parse import urlsplit

sys.dont_write_bytecode = True
import server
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


@dataclass
class Probe:
    """One request. host is the Host header's value ({port} is filled in),
    or None for none; send is how the body goes: "length" with its
    Content-Length, "chunked", or "bare", with neither. focus: the
    variables the probe is about, shown whether they differ or not."""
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

    def wire(self, port):
        """The request's bytes: its head, and the body as it is sent."""
        target = PAGE + self.path
        if self.query is not None:
            target += b"?" + self.query
        lines = [f"{self.method} ".encode() + target + b" " +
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


BODY = ("CONTENT_LENGTH", "CONTENT_TYPE")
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
          focus=BODY),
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
    Probe("cookies", "Two Cookie headers",
          headers=[("Cookie", b"a=1"), ("Cookie", b"b=2")],
          focus=("HTTP_COOKIE",)),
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
    Probe("host-port", "Host with a port", host="localhost:{port}",
          focus=("HTTP_HOST", "SERVER_NAME", "SERVER_PORT")),
    Probe("host-bare", "Host without a port", host="localhost",
          focus=("HTTP_HOST", "SERVER_NAME", "SERVER_PORT")),
    Probe("http10", "HTTP/1.0 without Host", host=None, version="HTTP/1.0",
          focus=("SERVER_PROTOCOL", "HTTP_HOST", "SERVER_NAME")),
    Probe("expect", "Expect: 100-continue", method="POST",
          headers=[FORM, ("Expect", b"100-continue")], body=b"name=Ann+Lee",
          focus=("HTTP_EXPECT",) + BODY),
    Probe("charset", "Content-Type with a charset", method="POST",
          headers=[("Content-Type",
                    b"application/x-www-form-urlencoded; charset=UTF-8")],
          body=b"name=Z%C3%B6e", focus=BODY),
]


@dataclass
class Seen:
    """What one setup made of one probe: the status it answered and, when
    request-data ran and answered, the variables it was handed (name and
    exact bytes, in the order the page lists them: the meta-variables,
    the headers, the others), the body bytes it read and the variables
    it found invalid, with the reasons."""
    status: int  # None: no answer, the connection reset every time
    interim: list
    variables: list = None
    body: int = None
    invalid: list = None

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


def seen(reply, port, client_port, top):
    """The reply as Seen, with the values that name this run (the install
    folder, the ports) put as PREFIX, PORT and CLIENT_PORT, so that setups
    and runs compare."""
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
        value = value.replace(f":{port}".encode(), b":PORT")
        if value == str(port).encode():
            return b"PORT"
        if name == "REMOTE_PORT" and value == str(client_port).encode():
            return b"CLIENT_PORT"
        return value

    return Seen(reply.status, reply.interim,
                [(n, plain(n, exact(e))) for n, e in entries],
                doc["body"]["length"],
                [(n, m["reason"]) for n, m in doc["meta"].items()
                 if m["valid"] is False])


def exchange(probe, port):
    """The probe sent once: the reply's bytes, and the client's port."""
    head, body = probe.wire(port)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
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


def send(probe, port, top):
    """The probe through the setup, as Seen. A server that refuses a request
    before reading all of it (a header too large, a body without a length)
    closes on bytes it left unread, and the reset that follows may reach
    the client before its answer: the probe is sent again, and a reset
    every time is what the report shows."""
    for _ in range(5):
        try:
            data, client_port = exchange(probe, port)
        except (ConnectionResetError, BrokenPipeError):
            continue
        return seen(parse(data, head=probe.method == "HEAD"), port,
                    client_port, top)
    return Seen(None, [])


def measure(info):
    """Every probe through the running setup that info (server.py's record)
    describes: {probe id: Seen}."""
    port = urlsplit(info["url"]).port
    return {p.id: send(p, port, info["top"]) for p in PROBES}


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
    out = []
    for c in value.decode("utf-8", "surrogateescape"):
        if "\udc80" <= c <= "\udcff":  # a byte that is not UTF-8
            out.append(f"\\x{ord(c) - 0xdc00:02x}")
        elif c == "\\":
            out.append("\\\\")
        elif c.isprintable():
            out.append(c)
        else:
            out.append("".join(f"\\x{b:02x}" for b in c.encode()))
    text = "".join(out)
    if len(value) > 80:
        text = text[:40] + f"… ({len(value):,} bytes)"
    return text


def status_text(s):
    if s.status is None:
        return "no answer: the connection was reset"
    try:
        return f"{s.status} {HTTPStatus(s.status).phrase}"
    except ValueError:
        return str(s.status)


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
    """The summary rows: (rule, {setup: cell})."""
    def row(title, probe, cell):
        return (title, {n: cell(r[probe]) for n, r in results.items()})

    def must(s):
        missing = [n for n in MUST if not s.values(n)]
        return [("text", "all nine" if not missing else
                 "missing " + ", ".join(missing))]

    def empty(s):
        # QUERY_STRING is empty without a query, as it must be.
        names = [n for n, v in s.variables
                 if n in META and n != "QUERY_STRING" and not v]
        return [("text", ", ".join(names) or "none")]

    def duplicates(s):
        names = [n for n, _ in s.variables]
        twice = sorted({n for n in names if names.count(n) > 1})
        return [("text", ", ".join(twice) or "none")]

    def interim(s):
        return [("text", "100 Continue, then " + status_text(s)
                 if 100 in s.interim else "no 100; " + status_text(s))]

    def invalid(r):
        found = sorted({n for s in r.values() if s.ran for n, _ in s.invalid})
        return [("text", ", ".join(found) or "none")]

    return [
        ("Debian packages", {n: [("text", "; ".join(info[n]))]
                             for n in results}),
        row("SERVER_SOFTWARE", "plain", lambda s: values_cell(s, "SERVER_SOFTWARE")),
        row("The nine MUST variables, on a GET", "plain", must),
        row("Meta-variables set empty on a GET", "plain", empty),
        row("Variables of its own, on a GET", "plain",
            lambda s: [("text", ", ".join(own_names(s)))]),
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
        row("Two X-Dup headers", "dup", lambda s: values_cell(s, "HTTP_X_DUP")),
        row("X_Test beside X-Test", "underscore",
            lambda s: values_cell(s, "HTTP_X_TEST")),
        row("A variable passed twice, for those two", "underscore", duplicates),
        row("Chunked POST without Content-Length", "post-chunked", body_cell),
        row("POST without any length", "post-bare", body_cell),
        row("Proxy: header", "proxy", lambda s: named_cell(s, ["HTTP_PROXY"])),
        row("Authorization: Basic", "auth",
            lambda s: named_cell(s, ["HTTP_AUTHORIZATION", "AUTH_TYPE",
                                     "REMOTE_USER"])),
        row("A 16 KiB header", "big",
            lambda s: [("text", status_text(s))]),
        row("HTTP/1.0 without Host", "http10",
            lambda s: named_cell(s, ["SERVER_NAME"])),
        row("Expect: 100-continue", "expect", interim),
        ("Variables request-data found invalid, in any probe",
         {n: invalid(r) for n, r in results.items()}),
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


def request_text(probe):
    head, body = probe.wire(0)
    text = head.replace(b"127.0.0.1:0", b"127.0.0.1:PORT").replace(
        b"localhost:0", b"localhost:PORT") + body
    lines = [shown(line) if len(line) > 80 else
             line.decode("utf-8", "backslashreplace")
             for line in text.split(b"\r\n")]
    return "\n".join(lines).rstrip("\n")


TITLE = "What each server hands a CGI program"


def intro(when):
    return [("text", f"Measured on {when} with script/compare-servers: each "
             "probe request went to "), ("code", PAGE),
            ("text", " through each setup of the site's configs (site/), on "
             "a loopback port, and request-data answered with what it was "
             "handed. "), ("code", b"PREFIX"),
            ("text", " stands for the folder the site was installed in, "),
            ("code", b"PORT"), ("text", " for the server's port, "),
            ("code", b"CLIENT_PORT"),
            ("text", " for the client's. A value is shown as it came, with "
             "bytes that are not printable UTF-8 as \\xNN and a "
             "backslash as two; a long one is cut. Where a "
             "server did not run the page, its answer stands in the first "
             "row.")]


def cell(pieces):
    """A cell's pieces as HTML, which Markdown takes as it is."""
    return "".join(f"<code>{html.escape(shown(v), False)}</code>"
                   if kind == "code" else html.escape(v, False)
                   for kind, v in pieces)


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

    out += ["## Summary", ""]
    table(summary(results, info))
    out += ["## Each probe", ""]
    for probe in PROBES:
        out += [f"### {html.escape(probe.title, False)}", "", "```http",
                request_text(probe), "```", ""]
        table(probe_rows(results, probe))
    return "\n".join(out)


STYLE = """body{font:15px/1.45 system-ui,sans-serif;margin:0 auto;max-width:110em;
padding:0 1em 2em}.wide{overflow-x:auto}table{border-collapse:collapse;
margin:.5em 0 1.5em}th,td{border:1px solid #ccc;padding:.25em .5em;
text-align:left;vertical-align:top}th:first-child{position:sticky;left:0;
background:#f6f6f6}td{min-width:8em}code,pre{font:13px ui-monospace,
monospace;overflow-wrap:anywhere}pre{background:#f6f6f6;padding:.5em;
overflow-x:auto}@media(max-width:40em){body{font-size:14px}
th:first-child{min-width:7em;max-width:9em;overflow-wrap:anywhere}}"""


def page(results, info, when):
    names = list(results)

    def table(rows):
        out = ['<div class="wide"><table>', "<tr><th></th>" + "".join(
            f"<th>{html.escape(TITLES[n], False)}</th>" for n in names) + "</tr>"]
        for title, cells in rows:
            out.append(f"<tr><th>{html.escape(title, False)}</th>" + "".join(
                f"<td>{cell(cells[n])}</td>" for n in names) + "</tr>")
        return out + ["</table></div>"]

    out = ["<!DOCTYPE html>",
           "<!-- Written by script/compare-servers; do not edit by hand. -->",
           '<html lang="en"><head><meta charset="utf-8">',
           '<meta name="viewport" content="width=device-width, '
           'initial-scale=1">',
           f"<title>{TITLE}</title>",
           f"<style>{STYLE}</style></head><body>",
           '<p><a href="/">Home</a></p>',
           f"<h1>{TITLE}</h1>", f"<p>{cell(intro(when))}</p>",
           "<h2>Summary</h2>"]
    out += table(summary(results, info))
    out.append("<h2>Each probe</h2>")
    for probe in PROBES:
        out += [f'<h3 id="{probe.id}">{html.escape(probe.title, False)}</h3>',
                f"<pre>{html.escape(request_text(probe), False)}</pre>"]
        out += table(probe_rows(results, probe))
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
