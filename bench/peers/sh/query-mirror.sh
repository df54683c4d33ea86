#!/bin/sh
# query-mirror: the query string whole, then as a table of its fields.
# Fields are split with the shell's own field splitting (linear, no
# subprocess); a field never holds "&" or a line feed, so each is escaped
# alone and the raw line is put back together from them.
set -f
nl='
'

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

# Calls $1 with each field of each line of the query, then $2 at each line end.
each_field() {
  each=$1_ end=$2_ rest=${QUERY_STRING-}
  while :; do
    case $rest in
      *"$nl"*) line=${rest%%"$nl"*} rest=${rest#*"$nl"} more=1 ;;
      *) line=$rest more= ;;
    esac
    IFS='&'
    l=$line\&
    set -- $l
    IFS=' 	
'
    sep=
    for f; do
      "$each" "$f"
    done
    [ -n "$more" ] || return 0
    "$end"
  done
}

raw_() { html "$1"; printf '%s%s' "$sep" "$r"; sep='&amp;'; }
rawline_() { printf '\n'; }
row_() {
  f=$1
  f=${f#"${f%%[!=]*}"}
  name=${f%%=*}
  f=${f#"$name"}
  f=${f#"${f%%[!=]*}"}
  value=${f%%=*}
  if [ -z "$name" ] || [ -z "$value" ]; then
    printf '<empty field>\n' >&2
    return
  fi
  pad=$((8 - ${#name}))
  [ "$pad" -gt 0 ] || pad=0
  html "$name"
  n=$r
  html "$value"
  printf '<tr><td>%s%*s:</td><td>%s</td></tr>\n' "$n" "$pad" '' "$r"
}
none_() { :; }

printf '%s' 'Cache-Control: no-cache
Content-type: text/html

<html><head><title>GET query string</title></head>	<body><h1 align=center>GET query string</h1>  	<hr/>
Raw query string: '
each_field raw rawline
printf '\n<br/><br/><table> Formatted Query String:'
each_field row none
printf '</table></body></html>'
