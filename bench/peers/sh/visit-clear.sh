#!/bin/sh
# visit-clear: sets the bare marker cookie that ends the session.
printf '%s' 'Cache-Control: no-cache
Set-Cookie: destroyed
Content-type: text/html

<html><head><title>C Session Destroyed</title></head><body><h1>C Session Destroyed</h1><a href="/cgi-bin/C/visit-first.cgi">Back to Page 1</a><br /><a href="/cgi-bin/C/visit-second.cgi">Back to Page 2</a><br /><a href="/cgi-bin/C/name-form.cgi">C CGI Form</a></body></html>'
