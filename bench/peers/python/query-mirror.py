#!/usr/bin/python3
# query-mirror: the query string whole, then as a table of its fields.
import os
import re
import sys


def html(s):
    return (s.replace(b"&", b"&amp;").replace(b"<", b"&lt;")
            .replace(b">", b"&gt;").replace(b'"', b"&quot;")
            .replace(b"'", b"&#39;"))


query = os.environb.get(b"QUERY_STRING", b"")
out = [b"Cache-Control: no-cache\n"
       b"Content-type: text/html\n\n"
       b"<html><head><title>GET query string</title></head>\t"
       b"<body><h1 align=center>GET query string</h1>  \t<hr/>\n"
       b"Raw query string: ", html(query),
       b"\n<br/><br/><table> Formatted Query String:"]
empty = 0
for field in re.split(rb"[&\n]", query):
    name, value = re.match(rb"=*([^=]*)=*([^=]*)", field).groups()
    if not name or not value:
        empty += 1
        continue
    out += [b"<tr><td>", html(name), b" " * (8 - len(name)),
            b":</td><td>", html(value), b"</td></tr>\n"]
out.append(b"</table></body></html>")
sys.stdout.buffer.write(b"".join(out))
sys.stderr.buffer.write(b"<empty field>\n" * empty)
