#!/bin/sh
# variable-dump: every environment entry, in the order the process got them.
# The shell keeps its variables unordered, so the entries come from the
# kernel's copy of the environment this shell started with.
printf '%s' 'Cache-Control: no-cache
Content-type: text/html

<html><head><title>Environment Variables</title></head> 	<body><h1 align=center>Environment Variables</h1>   	<hr/>
'
sed -z -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' \
  -e "s/'/\\&#39;/g" -e 's|$|\n<br/>|' "/proc/$$/environ" | tr -d '\000'
printf '</body></html>'
