#!/usr/bin/perl
# query-mirror: the query string whole, then as a table of its fields.
use strict;
use warnings;

my %entity = ('&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&quot;',
              "'" => '&#39;');
sub html { my $s = shift; $s =~ s/([&<>"'])/$entity{$1}/g; return $s; }

my $query = $ENV{QUERY_STRING} // '';
my $out = "Cache-Control: no-cache\n"
  . "Content-type: text/html\n\n"
  . "<html><head><title>GET query string</title></head>\t"
  . "<body><h1 align=center>GET query string</h1>  \t<hr/>\n"
  . "Raw query string: " . html($query)
  . "\n<br/><br/><table> Formatted Query String:";
my $empty = 0;
for my $field ($query eq '' ? ('') : split /[&\n]/, $query, -1) {
  my ($name, $value) = $field =~ /^=*([^=]*)=*([^=]*)/;
  if ($name eq '' || $value eq '') { $empty++; next; }
  my $pad = length $name < 8 ? ' ' x (8 - length $name) : '';
  $out .= "<tr><td>" . html($name) . $pad . ":</td><td>" . html($value)
    . "</td></tr>\n";
}
$out .= "</table></body></html>";
binmode STDOUT;
print $out;
print STDERR "<empty field>\n" x $empty;
