#!/usr/bin/python3
# name-form: the form that posts the visitor's name to the first session page.
import sys

sys.stdout.buffer.write(
    b"Cache-Control: no-cache\n"
    b"Content-type: text/html\n\n"
    b"<html>"
    b"<head><title>State Demo</title></head>"
    b"<body>"
    b"<h1 align=\"center\">Session Test</h1>"
    b"<hr>"
    b"<label for=\"cgi-lang\">CGI using C</label>"
    b"<form action=\"/cgi-bin/C/visit-first.cgi\" method=\"Post\" id=\"form\">"
    b"<label>What is your name? "
    b"<input type=\"text\" name=\"username\" autocomplete=\"off\"></label>"
    b"<br>"
    b"<input type=\"submit\" value=\"Test Sessioning\">"
    b"</form>"
    b"<a href=\"/\" style=\"display:inline-block;margin-top:20px;\">Home</a>"
    b"</body>"
    b"</html>")
