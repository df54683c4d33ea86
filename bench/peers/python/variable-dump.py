#!/usr/bin/python3
# variable-dump: every environment entry, in the order the process got them.
# Python adds LC_CTYPE to os.environ at start-up when the locale is C, so the
# entries come from the kernel's copy of the environment the process started
# with.
import os
import sys


def html(s):
    return (s.replace(b"&", b"&amp;").replace(b"<", b"&lt;")
            .replace(b">", b"&gt;").replace(b'"', b"&quot;")
            .replace(b"'", b"&#39;"))


out = [b"Cache-Control: no-cache\n"
       b"Content-type: text/html\n\n"
       b"<html><head><title>Environment Variables</title></head> \t"
       b"<body><h1 align=center>Environment Variables</h1>   \t<hr/>\n"]
with open("/proc/self/environ", "rb") as env:
    entries = env.read()
for entry in entries.split(b"\0")[:-1]:
    out += [html(entry), b"\n<br/>"]
out.append(b"</body></html>")
sys.stdout.buffer.write(b"".join(out))
