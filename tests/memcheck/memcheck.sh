#!/usr/bin/env bash
# Runs every page in PAGES_DIR under valgrind memcheck, once on a large
# request and once on a hostile one, and fails on any error valgrind finds:
# invalid reads and writes, uses of uninitialised bytes, and leaks (memory
# still reachable at exit is not a leak for a process that ends there).
# Then every FastCGI responder in RESPONDERS_DIR, which answers both
# requests in turn and ends on SIGTERM: a responder that keeps something of
# a request it answered shows it as a leak there.
# The pages must be linked dynamically: valgrind cannot follow malloc in a
# static glibc.
#   memcheck.sh PAGES_DIR RESPONDERS_DIR [NAME]   NAME: only that page's
#                                                 program and responder
set -euo pipefail
pages=${1:?usage: memcheck.sh PAGES_DIR RESPONDERS_DIR [NAME]}
responders=${2:?usage: memcheck.sh PAGES_DIR RESPONDERS_DIR [NAME]}
only=${3:-*}
valgrind=$(command -v valgrind)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A value of n bytes made of pattern, repeated.
fill() {
  local s=$2
  while ((${#s} < $1)); do s+=$s; done
  printf '%s' "${s:0:$1}"
}

# Large: values near the kernel's limit of 128 KiB per entry, many entries,
# and a 10 MB body read to its end, in which a multipart boundary never
# comes.
large=(
  "QUERY_STRING=$(fill 131000 'a=1&&b==2&=&')"
  "HTTP_COOKIE=$(fill 131000 'username=Ann; ')"
  "REMOTE_ADDR=$(fill 131000 '2001:db8::1')"
  "SERVER_PROTOCOL=$(fill 131000 'HTTP/1.1')"
  "REQUEST_METHOD=$(fill 131000 'POST')"
  "CONTENT_LENGTH=10485764"
  "CONTENT_TYPE=multipart/form-data; boundary=y"
  "SSL_CLIENT_CERT=$(fill 131000 '-----BEGIN CERTIFICATE-----')"
)
for i in $(seq 1000); do large+=("HTTP_X_$i=$i"); done
{ printf 'x=1\n'; head -c 10485760 /dev/zero | tr '\0' 'y'; } >"$work/large"

# Hostile: markup, quotes, CR and LF, invalid UTF-8 and the session marker's
# neighbours in every reflected value; NUL in the body, no CONTENT_LENGTH,
# and a multipart part that the body cuts off.
bad=$'<x>&"\'\r\nSet-Cookie: evil\r\n\r\n\xff\xfe\xc0\xaf=&\n=='
hostile=(
  "QUERY_STRING=$bad" "HTTP_COOKIE=Destroyed$bad" "REMOTE_ADDR=$bad"
  "SERVER_PROTOCOL=$bad" "REQUEST_METHOD=$bad"
  "HTTPS=$bad" "SSL_TLS_SNI=$bad" "SSL_CLIENT_CERT=$bad"
  "CONTENT_TYPE=multipart/form-data; boundary=b"
)
printf 'a\0<b>\r\n\xff\r\n--b\r\nContent-Disposition: form-data; name="<x>"\r\n\r\n\xc3\r\n--b' \
  >"$work/hostile"

failed=0
memcheck=("$valgrind" --quiet --error-exitcode=99 --leak-check=full
  --show-leak-kinds=definite,indirect,possible
  --errors-for-leak-kinds=definite,indirect,possible)
for page in "$pages"/$only.cgi; do
  for input in large hostile; do
    declare -n env="$input"
    log="$work/$(basename "$page" .cgi)-$input.log"
    status=0
    env -i "${env[@]}" "${memcheck[@]}" --log-file="$log" "$page" \
      <"$work/$input" >/dev/null 2>&1 || status=$?
    if ((status != 0)); then
      echo "FAIL $(basename "$page") on the $input input: status $status"
      cat "$log"
      failed=1
    else
      echo "ok   $(basename "$page") on the $input input"
    fi
  done
done

for responder in "$responders"/$only.fcgi; do
  name=$(basename "$responder" .fcgi)
  log="$work/$name-fcgi.log"
  sock="$work/$name.sock"
  # spawn-fcgi makes the socket and becomes valgrind, which runs the
  # responder on it. The large request takes a responder under valgrind
  # about 5 s to read on a loaded machine, the time it gives a request to
  # come whole before it closes the connection; --timeout gives it more.
  spawn-fcgi -n -s "$sock" -- "${memcheck[@]}" --log-file="$log" \
    "$responder" --timeout 120 >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do [[ -S $sock ]] && break; sleep 0.1; done
  answered=1
  for input in large hostile; do
    declare -n env="$input"
    env -i "${env[@]}" cgi-fcgi -bind -connect "$sock" <"$work/$input" \
      >"$work/out" 2>/dev/null || answered=0
    grep -q '^Content-type: ' "$work/out" || answered=0
  done
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  if ((status != 0 || !answered)); then
    echo "FAIL $name.fcgi: status $status, both requests answered: $answered"
    cat "$log"
    failed=1
  else
    echo "ok   $name.fcgi on both inputs in turn"
  fi
done
exit "$failed"
