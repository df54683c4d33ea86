#!/usr/bin/perl
# greeting-page: the local time and the client's address, as HTML.
use strict;
use warnings;

my $now = localtime;
my %entity = ('&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&quot;',
              "'" => '&#39;');
(my $addr = $ENV{REMOTE_ADDR} // '') =~ s/([&<>"'])/$entity{$1}/g;
binmode STDOUT;
print "Cache-Control: no-cache\n"
  . "Content-type: text/html\n\n"
  . "<html><head><title>Hello CGI World</title></head>\t"
  . "<body><h1 align=center>Hello HTML World</h1>  \t<hr/>\n"
  . "Hello World<br/>\n"
  . "This program was generated at: $now\n\n<br/>"
  . "Your current IP address is: $addr<br/></body></html>";
