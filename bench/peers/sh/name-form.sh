#!/bin/sh
# name-form: the form that posts the visitor's name to the first session page.
printf '%s' 'Cache-Control: no-cache
Content-type: text/html

<html><head><title>State Demo</title></head><body><h1 align="center">Session Test</h1><hr><label for="cgi-lang">CGI using C</label><form action="/cgi-bin/C/visit-first.cgi" method="Post" id="form"><label>What is your name? <input type="text" name="username" autocomplete="off"></label><br><input type="submit" value="Test Sessioning"></form><a href="/" style="display:inline-block;margin-top:20px;">Home</a></body></html>'
