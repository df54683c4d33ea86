"""What the server tests share: the running server that server.py started,
raw HTTP requests to it, and the page processes it runs.

The test scripts are started as  SCRIPT NAME STATE [unittest arguments];
NAME's address is read from STATE/NAME.json, which server.py start wrote.
"""
import json
import os
import socket
import sys
import time
from pathlib import Path
from urllib.parse import urlsplit

from wire import chunks, parse

NAME = sys.argv.pop(1)
INFO = json.loads((Path(sys.argv.pop(1)) / f"{NAME}.json").read_text())
HOST, PORT = urlsplit(INFO["url"]).hostname, urlsplit(INFO["url"]).port
C = "/cgi-bin/C/"
# Where the server runs the programs from, in the installed copy.
PAGES_DIR = Path(INFO["top"]) / "site" / "cgi-bin" / "C"
ERROR_LOG = Path(INFO["error_log"])
MIB = 1 << 20

def head(method, target, headers=()):
    """The request line and headers, up to the empty line, as bytes; the
    target's bytes are sent as they are (no client-side escaping)."""
    lines = [f"{method} ".encode() + (target.encode("latin-1")
                                      if isinstance(target, str) else target)
             + b" HTTP/1.1", f"Host: {urlsplit(INFO['url']).netloc}".encode(),
             b"Connection: close"]
    for n, v in headers:
        lines.append(f"{n}: ".encode() + (v.encode("latin-1")
                                         if isinstance(v, str) else v))
    return b"\r\n".join(lines) + b"\r\n\r\n"


def request(method, target, body=None, headers=(), chunked=False, timeout=30):
    """One request over a fresh connection, and the whole reply read up to
    the server's close. The body goes with its Content-Length, or in the
    chunked coding when chunked is set."""
    headers = list(headers)
    if chunked:
        headers.append(("Transfer-Encoding", "chunked"))
    elif body is not None:
        headers.append(("Content-Length", str(len(body))))
    with socket.create_connection((HOST, PORT), timeout=timeout) as s:
        s.sendall(head(method, target, headers))
        if body is not None:
            s.sendall(chunks(body) if chunked else body)
        data = b""
        while chunk := s.recv(1 << 16):
            data += chunk
    return parse(data)


def get(target, headers=()):
    return request("GET", target, headers=headers)


def processes(names):
    """The ids of the processes that run one of the programs names (NAME
    for PAGES_DIR/NAME.cgi) of this server's installed copy."""
    exes = {str(PAGES_DIR / f"{n}.cgi") for n in names}
    found = []
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                if os.readlink(d / "exe") in exes:
                    found.append(int(d.name))
            except OSError:  # gone, or a kernel thread
                pass
    return found


def gone(names, within):
    """Whether, within that many seconds, there comes a moment when no
    process runs one of the programs names. The server's other requests
    end within milliseconds; a process left behind stays."""
    deadline = time.monotonic() + within
    while processes(names):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True
