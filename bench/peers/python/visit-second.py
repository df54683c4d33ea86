#!/usr/bin/python3
# visit-second: the Cookie header, or None when absent or the session ended.
import os
import sys

cookie = os.environb.get(b"HTTP_COOKIE")
if cookie is None or b"destroyed" in cookie:
    cell = b"None"
else:
    cell = (cookie.replace(b"&", b"&amp;").replace(b"<", b"&lt;")
            .replace(b">", b"&gt;").replace(b'"', b"&quot;")
            .replace(b"'", b"&#39;"))
sys.stdout.buffer.write(
    b"Cache-Control: no-cache\n"
    b"Content-type: text/html\n\n"
    b"<html><head><title>C Sessions</title></head>\n"
    b"<body><h1>C Sessions Page 2</h1><table>"
    b"<tr><td>Cookie:</td><td>" + cell + b"</td></tr>\n"
    b"</table>"
    b"<br />"
    b"<a href=\"/cgi-bin/C/visit-first.cgi\">Session Page 1</a>"
    b"<br />"
    b"<a href=\"/cgi-bin/C/name-form.cgi\">C CGI Form</a>"
    b"<br /><br />"
    b"<form action=\"/cgi-bin/C/visit-clear.cgi\" method=\"get\">"
    b"<button type=\"submit\">Destroy Session</button>"
    b"</form>"
    b"</body>"
    b"</html>")
