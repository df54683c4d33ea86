#!/usr/bin/perl
# variable-dump: every environment entry, in the order the process got them.
# %ENV is a hash and keeps no order, so the entries come from the kernel's
# copy of the environment the process started with.
use strict;
use warnings;

my %entity = ('&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&quot;',
              "'" => '&#39;');

open my $env, '<:raw', '/proc/self/environ' or die "environ: $!\n";
my $entries = do { local $/; <$env> } // '';
my $out = "Cache-Control: no-cache\n"
  . "Content-type: text/html\n\n"
  . "<html><head><title>Environment Variables</title></head> \t"
  . "<body><h1 align=center>Environment Variables</h1>   \t<hr/>\n";
for my $e (split /\0/, $entries) {
  $e =~ s/([&<>"'])/$entity{$1}/g;
  $out .= "$e\n<br/>";
}
binmode STDOUT;
print $out . "</body></html>";
