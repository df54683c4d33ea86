#!/usr/bin/env bash
# Every page whose writes to standard output take nothing ends by itself,
# exits 1 and says why in one line, rather than trying again for ever.
#   zero_write.sh SHIM PAGES_DIR
set -euo pipefail
shim=${1:?usage: zero_write.sh SHIM PAGES_DIR}
pages=${2:?usage: zero_write.sh SHIM PAGES_DIR}
failed=0
for page in "$pages"/*.cgi; do
  name=$(basename "$page" .cgi)
  status=0
  err=$(env -i LD_PRELOAD="$shim" QUERY_STRING=a=1 timeout 10 "$page" \
    </dev/null 2>&1 >/dev/null) || status=$?
  if [[ $status != 1 || $err != "$name: write error: Input/output error" ]]; then
    echo "FAIL $name: status $status, stderr: $err"
    failed=1
  else
    echo "ok   $name"
  fi
done
exit "$failed"
