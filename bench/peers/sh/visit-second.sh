#!/bin/sh
# visit-second: the Cookie header, or None when absent or the session ended.
cell=None
case ${HTTP_COOKIE+set} in
  set)
    case $HTTP_COOKIE in
      *destroyed*) ;;
      *)
        s=$HTTP_COOKIE cell=
        while :; do
          case $s in
            *[\&\<\>\"\']*) ;;
            *) cell=$cell$s; break ;;
          esac
          p=${s%%[\&\<\>\"\']*}
          s=${s#"$p"}
          c=${s%"${s#?}"}
          s=${s#?}
          case $c in
            \&) c='&amp;' ;; \<) c='&lt;' ;; \>) c='&gt;' ;; \") c='&quot;' ;;
            *) c='&#39;' ;;
          esac
          cell=$cell$p$c
        done ;;
    esac ;;
esac
printf '%s' 'Cache-Control: no-cache
Content-type: text/html

<html><head><title>C Sessions</title></head>
<body><h1>C Sessions Page 2</h1><table><tr><td>Cookie:</td><td>'"$cell"'</td></tr>
</table><br /><a href="/cgi-bin/C/visit-first.cgi">Session Page 1</a><br /><a href="/cgi-bin/C/name-form.cgi">C CGI Form</a><br /><br /><form action="/cgi-bin/C/visit-clear.cgi" method="get"><button type="submit">Destroy Session</button></form></body></html>'
