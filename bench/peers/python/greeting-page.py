#!/usr/bin/python3
# greeting-page: the local time and the client's address, as HTML.
import os
import sys
import time

now = time.asctime(time.localtime()).encode()
addr = os.environb.get(b"REMOTE_ADDR", b"")
addr = (addr.replace(b"&", b"&amp;").replace(b"<", b"&lt;")
        .replace(b">", b"&gt;").replace(b'"', b"&quot;")
        .replace(b"'", b"&#39;"))
sys.stdout.buffer.write(
    b"Cache-Control: no-cache\n"
    b"Content-type: text/html\n\n"
    b"<html><head><title>Hello CGI World</title></head>\t"
    b"<body><h1 align=center>Hello HTML World</h1>  \t<hr/>\n"
    b"Hello World<br/>\n"
    b"This program was generated at: " + now +
    b"\n\n<br/>Your current IP address is: " + addr + b"<br/></body></html>")
