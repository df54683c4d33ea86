#!/bin/sh
# body-mirror: the first line of the request body.

# r = $1 HTML-escaped.
html() {
  s=$1 r=
  while :; do
    case $s in
      *[\&\<\>\"\']*) ;;
      *) r=$r$s; return ;;
    esac
    p=${s%%[\&\<\>\"\']*}
    s=${s#"$p"}
    c=${s%"${s#?}"}
    s=${s#?}
    case $c in
      \&) c='&amp;' ;; \<) c='&lt;' ;; \>) c='&gt;' ;; \") c='&quot;' ;;
      *) c='&#39;' ;;
    esac
    r=$r$p$c
  done
}

# line = the first body line, at most 999 bytes with its line feed; the rest
# of the body up to CONTENT_LENGTH is read and dropped.
body_line() {
  lf='
'
  if IFS= read -r line; then
    line=$line$lf
  fi
  taken=${#line}
  if [ "$taken" -gt 999 ]; then
    cut=$line
    while [ "${#cut}" -gt 999 ]; do cut=${cut%?}; done
    line=$cut
  fi
  case ${CONTENT_LENGTH-} in
    '' | *[!0-9]*) ;;
    *) [ "$CONTENT_LENGTH" -le "$taken" ] ||
         head -c "$((CONTENT_LENGTH - taken))" >/dev/null ;;
  esac
}

body_line
html "$line"
printf '%s' 'Cache-Control: no-cache
Content-type: text/html

<html><head><title>POST Message Body</title></head>	<body><h1 align=center>POST Message Body</h1>  	<hr/>
Message Body: '"$r"'
<br/></body></html>'
