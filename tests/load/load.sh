#!/usr/bin/env bash
# Load through lighttpd: serves PAGES_DIR with site/lighttpd.conf on a free
# loopback port and runs wrk against every page in turn. Fails unless every
# page answers every request with status 200 and the expected body (checked
# byte for byte, before, during and after the load), wrk sees no socket
# error or timeout, and no CGI process of that server is left afterwards.
#   load.sh PAGES_DIR [SECONDS [CONNECTIONS]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pages=$(cd "${1:?usage: load.sh PAGES_DIR [SECONDS [CONNECTIONS]]}" && pwd)
seconds=${2:-30}
connections=${3:-64}

work=$(mktemp -d)
server=
# Ends the server: TERM, and KILL when it has not gone within 5 s, so that a
# server that hangs cannot hold the test.
end_server() {
  kill -TERM "$server" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
}
stop() {
  [[ -z $server ]] || end_server
  rm -rf "$work"
}
trap stop EXIT

fail() {
  echo "FAIL: $*" >&2
  if [[ -s $work/state/error.log ]]; then
    echo "--- lighttpd error log:" >&2
    tail -20 "$work/state/error.log" >&2
  fi
  exit 1
}

# The pids of the CGI programs the server runs: the processes of a program
# of PAGES_DIR (lighttpd's own processes start them, server.max-worker of
# them, so they are not all the server's children).
children() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    if [[ $(readlink "$exe" 2>/dev/null) == "$pages"/* ]]; then
      exe=${exe%/exe}
      echo "${exe#/proc/}"
    fi
  done
}

mkdir -p "$work/www" "$work/state"
export SITE_ROOT=$work/www PAGES_DIR=$pages HOST=127.0.0.1 STATE_DIR=$work/state

# A port taken between the choice and the bind makes lighttpd exit: try
# another.
for _ in $(seq 20); do
  export PORT=$((20000 + RANDOM % 40000))
  # In a session of its own: lighttpd's master ends its workers by
  # signalling its whole process group, this script's otherwise.
  setsid lighttpd -D -f "$here/../../site/lighttpd.conf" >"$work/lighttpd.out" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    kill -0 "$server" 2>/dev/null || break
    curl -s --max-time 2 -o /dev/null "http://$HOST:$PORT/cgi-bin/C/name-form.cgi" &&
      break 2
    sleep 0.05
  done
  end_server
done
[[ -n $server ]] || fail "lighttpd did not start: $(cat "$work/lighttpd.out")"
base=http://$HOST:$PORT/cgi-bin/C

# One request per page: NAME QUERY METHOD BODY COOKIE, "-" for none.
form=$'username=Ann+Lee&note=%3Cb%3E\nsecond line'
requests=(
  "query-mirror|a=1&b=%3Cx%3E&&c=d%20e+f&=x|GET|-|-"
  "inbound-report|-|POST|$form|-"
  "body-mirror|-|POST|$form|-"
  "variable-dump|q=1|GET|-|username=Ann"
  "greeting-page|-|GET|-|-"
  "greeting-data|-|GET|-|-"
  "name-form|-|GET|-|-"
  "visit-second|-|GET|-|username=Ann <b>; theme=dark"
  "visit-clear|-|GET|-|-"
)

# The response body as curl gets it, and its status in $work/status.
fetch() {
  local url=$1 method=$2 body=$3 cookie=$4
  # Only the headers wrk sends too, in the same order.
  local args=(-s --max-time 10 -X "$method" -H 'User-Agent:' -H 'Accept:')
  [[ $body != - ]] && args+=(--data-binary "@$work/body")
  [[ $cookie != - ]] && args+=(-H "Cookie: $cookie")
  curl "${args[@]}" -D "$work/got-headers" -o "$work/got" -w '%{http_code}' \
    "$url" >"$work/status"
}

# The page run directly with what the server sets: its body, and its header
# lines in $work/headers.
direct() {
  local name=$1 query=$2 method=$3 body=$4 cookie=$5
  local env=(SERVER_PROTOCOL=HTTP/1.1 "REQUEST_METHOD=$method"
    REMOTE_ADDR=127.0.0.1)
  [[ $query != - ]] && env+=("QUERY_STRING=$query")
  [[ $cookie != - ]] && env+=("HTTP_COOKIE=$cookie")
  [[ $body != - ]] && env+=("CONTENT_LENGTH=${#body}")
  env -i "${env[@]}" "$pages/$name.cgi" <"$work/body" 2>/dev/null >"$work/out"
  perl -0777 -ne '/\A(.*?\n)\r?\n/s && print $1' "$work/out" | tr -d '\r' \
    >"$work/headers"
  perl -0777 -pe 's/\A.*?\r?\n\r?\n//s' "$work/out"
}

mask() {
  sed -E 's/[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}/DATE/'
}

# Fetches the page once and compares it with the expected body.
sample() {
  local name=$1 url=$2 method=$3 body=$4 cookie=$5 when=$6
  fetch "$url" "$method" "$body" "$cookie"
  [[ $(cat "$work/status") == 200 ]] ||
    fail "$name $when: status $(cat "$work/status")"
  # Each header line the page writes reaches the client.
  local line
  while IFS= read -r line; do
    tr -d '\r' <"$work/got-headers" | grep -qixF "$line" ||
      fail "$name $when: header \"$line\" did not arrive"
  done <"$work/headers"
  if [[ $name == variable-dump ]]; then
    grep -q '^\(<br/>\)\?QUERY_STRING=q=1$' "$work/got" &&
      grep -q '^\(<br/>\)\?HTTP_COOKIE=username=Ann$' "$work/got" ||
      fail "$name $when: the request's variables are not listed"
  elif ! cmp -s <(mask <"$work/expected") <(mask <"$work/got"); then
    diff <(mask <"$work/expected") <(mask <"$work/got") | head -20 >&2
    fail "$name $when: the body differs from the page's own output"
  fi
}

echo "lighttpd on $HOST:$PORT (pid $server): $connections connections," \
  "${seconds}s per page"
for r in "${requests[@]}"; do
  IFS='|' read -r name query method body cookie <<<"$r"
  if [[ $body == - ]]; then : >"$work/body"; else printf '%s' "$body" >"$work/body"; fi
  url=$base/$name.cgi
  [[ $query != - ]] && url+="?$query"

  direct "$name" "$query" "$method" "$body" "$cookie" >"$work/expected"
  sample "$name" "$url" "$method" "$body" "$cookie" before
  # The environment page's list depends on the server: expect what it
  # answered, port aside.
  [[ $name == variable-dump ]] && cp "$work/got" "$work/expected"

  bodyfile=-
  [[ $body != - ]] && bodyfile=$work/body
  cookiearg=
  [[ $cookie != - ]] && cookiearg=$cookie
  wrk -t 2 -c "$connections" -d "${seconds}s" --timeout 10s \
    -s "$here/check.lua" "$url" -- "$work/expected" "$method" "$bodyfile" \
    "$cookiearg" >"$work/wrk.out" 2>&1 &
  load=$!
  sleep "$(((seconds + 1) / 2))"
  sample "$name" "$url" "$method" "$body" "$cookie" "during the load"
  wait "$load" || fail "$name: wrk failed: $(cat "$work/wrk.out")"
  sample "$name" "$url" "$method" "$body" "$cookie" after

  result=$(grep '^result ' "$work/wrk.out") ||
    fail "$name: no result from wrk: $(cat "$work/wrk.out")"
  echo "$name: ${result#result }"
  declare -A f=()
  for kv in ${result#result }; do f[${kv%%=*}]=${kv#*=}; done
  ((f[requests] > 0 && f[checked] == f[requests])) ||
    fail "$name: not every response was checked"
  for k in differed not_200 connect read write timeout; do
    ((f[$k] == 0)) || fail "$name: $k=${f[$k]}"
  done
  ! grep -q 'Non-2xx' "$work/wrk.out" || fail "$name: $(grep 'Non-2xx' "$work/wrk.out")"
done

# Every CGI process has ended and been reaped by the server.
for _ in $(seq 50); do
  [[ -z $(children) ]] && break
  sleep 0.1
done
left=$(children)
[[ -z $left ]] || fail "CGI processes left over: $left"
kill -0 "$server" 2>/dev/null || fail "lighttpd died under the load"
end_server
echo "no CGI process left; lighttpd stopped"
