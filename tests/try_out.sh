#!/bin/sh
# The try-out passes only when it says the copy came back identical and also
# ends with status 0 (a failure after that line, such as while stopping the
# server, must fail the test too).
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
"$1" > "$log" 2>&1
status=$?
cat "$log"
[ "$status" -eq 0 ] || { echo "try_out: the try-out ended with status $status" >&2; exit 1; }
grep -q "came back identical" "$log" || { echo "try_out: no success line" >&2; exit 1; }
