#!/usr/bin/perl
# visit-second: the Cookie header, or None when absent or the session ended.
use strict;
use warnings;

my %entity = ('&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&quot;',
              "'" => '&#39;');
my $cookie = $ENV{HTTP_COOKIE};
my $cell = 'None';
if (defined $cookie && index($cookie, 'destroyed') < 0) {
  ($cell = $cookie) =~ s/([&<>"'])/$entity{$1}/g;
}
binmode STDOUT;
print "Cache-Control: no-cache\n"
  . "Content-type: text/html\n\n"
  . "<html><head><title>C Sessions</title></head>\n"
  . '<body><h1>C Sessions Page 2</h1><table>'
  . "<tr><td>Cookie:</td><td>$cell</td></tr>\n"
  . '</table>'
  . '<br />'
  . '<a href="/cgi-bin/C/visit-first.cgi">Session Page 1</a>'
  . '<br />'
  . '<a href="/cgi-bin/C/name-form.cgi">C CGI Form</a>'
  . '<br /><br />'
  . '<form action="/cgi-bin/C/visit-clear.cgi" method="get">'
  . '<button type="submit">Destroy Session</button>'
  . '</form>'
  . '</body>'
  . '</html>';
