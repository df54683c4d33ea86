#!/bin/sh
# greeting-page: the local time and the client's address, as HTML.
now=$(date '+%a %b %e %H:%M:%S %Y')
addr=${REMOTE_ADDR-} r=
while :; do
  case $addr in
    *[\&\<\>\"\']*) ;;
    *) r=$r$addr; break ;;
  esac
  p=${addr%%[\&\<\>\"\']*}
  addr=${addr#"$p"}
  c=${addr%"${addr#?}"}
  addr=${addr#?}
  case $c in
    \&) c='&amp;' ;; \<) c='&lt;' ;; \>) c='&gt;' ;; \") c='&quot;' ;;
    *) c='&#39;' ;;
  esac
  r=$r$p$c
done
printf '%s' 'Cache-Control: no-cache
Content-type: text/html

<html><head><title>Hello CGI World</title></head>	<body><h1 align=center>Hello HTML World</h1>  	<hr/>
Hello World<br/>
This program was generated at: '"$now"'

<br/>Your current IP address is: '"$r"'<br/></body></html>'
