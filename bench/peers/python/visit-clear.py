#!/usr/bin/python3
# visit-clear: sets the bare marker cookie that ends the session.
import sys

sys.stdout.buffer.write(
    b"Cache-Control: no-cache\n"
    b"Set-Cookie: destroyed\n"
    b"Content-type: text/html\n\n"
    b"<html>"
    b"<head><title>C Session Destroyed</title></head>"
    b"<body>"
    b"<h1>C Session Destroyed</h1>"
    b"<a href=\"/cgi-bin/C/visit-first.cgi\">Back to Page 1</a>"
    b"<br />"
    b"<a href=\"/cgi-bin/C/visit-second.cgi\">Back to Page 2</a>"
    b"<br />"
    b"<a href=\"/cgi-bin/C/name-form.cgi\">C CGI Form</a>"
    b"</body>"
    b"</html>")
