#!/usr/bin/perl
# inbound-report: the protocol, the method and the first body line.
use strict;
use warnings;

my %entity = ('&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&quot;',
              "'" => '&#39;');
sub html { my $s = shift; $s =~ s/([&<>"'])/$entity{$1}/g; return $s; }

sub body_line {
  my $buf = '';
  while (length $buf < 999 && index($buf, "\n") < 0) {
    sysread(STDIN, $buf, 999 - length $buf, length $buf) or last;
  }
  my $lf = index $buf, "\n";
  my $line = $lf < 0 ? $buf : substr $buf, 0, $lf + 1;
  my $length = $ENV{CONTENT_LENGTH} // '';
  my $left = $length =~ /^[0-9]+$/ ? $length - length $buf : 0;
  while ($left > 0) {
    my $got = sysread(STDIN, my $sink, $left < 65536 ? $left : 65536) or last;
    $left -= $got;
  }
  $line =~ s/\0.*//s;
  return $line;
}

binmode STDOUT;
print "Cache-Control: no-cache\n"
  . "Content-type: text/html\n\n"
  . "<html><head><title>General Request Echo</title></head> \t"
  . "<body><h1 align=center>General Request Echo</h1>   \t<hr/>\n"
  . "<table>\n<tr><td>Protocol:</td><td>" . html($ENV{SERVER_PROTOCOL} // '')
  . "</td></tr>\n<tr><td>Method:</td><td>" . html($ENV{REQUEST_METHOD} // '')
  . "</td></tr>\n<tr><td>Message Body:</td><td> " . html(body_line())
  . "</td></tr>\n</body></html>";
