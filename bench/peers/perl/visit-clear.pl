#!/usr/bin/perl
# visit-clear: sets the bare marker cookie that ends the session.
use strict;
use warnings;

print "Cache-Control: no-cache\n"
  . "Set-Cookie: destroyed\n"
  . "Content-type: text/html\n\n"
  . '<html>'
  . '<head><title>C Session Destroyed</title></head>'
  . '<body>'
  . '<h1>C Session Destroyed</h1>'
  . '<a href="/cgi-bin/C/visit-first.cgi">Back to Page 1</a>'
  . '<br />'
  . '<a href="/cgi-bin/C/visit-second.cgi">Back to Page 2</a>'
  . '<br />'
  . '<a href="/cgi-bin/C/name-form.cgi">C CGI Form</a>'
  . '</body>'
  . '</html>';
