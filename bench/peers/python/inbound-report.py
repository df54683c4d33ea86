#!/usr/bin/python3
# inbound-report: the protocol, the method and the first body line.
import os
import sys


def html(s):
    return (s.replace(b"&", b"&amp;").replace(b"<", b"&lt;")
            .replace(b">", b"&gt;").replace(b'"', b"&quot;")
            .replace(b"'", b"&#39;"))


def body_line():
    buf = b""
    while len(buf) < 999 and b"\n" not in buf:
        got = os.read(0, 999 - len(buf))
        if not got:
            break
        buf += got
    line = buf[:buf.index(b"\n") + 1] if b"\n" in buf else buf
    length = os.environb.get(b"CONTENT_LENGTH", b"")
    left = int(length) - len(buf) if length.isdigit() else 0
    while left > 0:
        got = os.read(0, min(left, 1 << 16))
        if not got:
            break
        left -= len(got)
    return line.split(b"\0")[0]


env = os.environb
sys.stdout.buffer.write(
    b"Cache-Control: no-cache\n"
    b"Content-type: text/html\n\n"
    b"<html><head><title>General Request Echo</title></head> \t"
    b"<body><h1 align=center>General Request Echo</h1>   \t<hr/>\n"
    b"<table>\n<tr><td>Protocol:</td><td>" +
    html(env.get(b"SERVER_PROTOCOL", b"")) +
    b"</td></tr>\n<tr><td>Method:</td><td>" +
    html(env.get(b"REQUEST_METHOD", b"")) +
    b"</td></tr>\n<tr><td>Message Body:</td><td> " + html(body_line()) +
    b"</td></tr>\n</body></html>")
