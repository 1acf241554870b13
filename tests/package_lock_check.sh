#!/usr/bin/env bash
# install_packages of scripts/debian-source.sh against a stand-in apt-get:
# one that finds the package manager's lock held waits for it, saying so
# once, and gives up when the wait runs out; any other failure ends at once.
set -euo pipefail
. "$1/scripts/debian-source.sh"
as_root() { "$@"; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# No package is installed, so every one asked for is installed.
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg-query"
# Fails as apt does while another run holds the lock, the first LOCKED calls;
# FAILURE then fails it otherwise. Each call's arguments go to the log.
cat > "$work/bin/apt-get" <<'STANDIN'
#!/bin/sh
echo "$*" >> "$WORK/calls"
count=$(wc -l < "$WORK/calls")
if [ "$count" -le "$LOCKED" ]; then
    echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
    exit 100
fi
if [ -n "$FAILURE" ]; then echo "E: $FAILURE" >&2; exit 100; fi
echo "apt-get $1 done" >&2
STANDIN
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get"
export PATH="$work/bin:$PATH" WORK="$work"

# run LOCKED FAILURE WAIT: install_packages' status, its standard error in $work/err.
run() {
    rm -f "$work/calls"
    status=0
    LOCKED="$1" FAILURE="$2" KESTRIX_APT_LOCK_WAIT="$3" \
        install_packages kestrix-stand-in > /dev/null 2> "$work/err" || status=$?
}
fail() { echo "package lock: $*" >&2; cat "$work/err" >&2; exit 1; }
waiting="waiting for another package manager run to release its lock"

run 2 "" 900
[ "$status" -eq 0 ] || fail "held twice, then free: status $status"
[ "$(grep -c "$waiting" "$work/err")" -eq 1 ] || fail "the wait is not said exactly once"
grep -q "up to 15 minutes" "$work/err" || fail "the wait does not say how long"
[ "$(cat "$work/calls")" = "update -qq
update -qq
update -qq
install -y -qq kestrix-stand-in" ] || fail "not tried again until free: $(cat "$work/calls")"
grep -q "apt-get install done" "$work/err" || fail "the command's own output is lost"

run 1000 "" 3
[ "$status" -eq 100 ] || fail "a lock never freed: status $status"
grep -q "Could not get lock" "$work/err" || fail "apt's own reason is not shown"
grep -q "up to 3 seconds" "$work/err" || fail "the wait does not say how long"
[ "$(grep -c "$waiting" "$work/err")" -eq 1 ] || fail "the wait is not said exactly once"

run 0 "Unable to locate package kestrix-stand-in" 900
[ "$status" -eq 100 ] || fail "another failure: status $status"
[ "$(wc -l < "$work/calls")" -eq 1 ] || fail "another failure is tried again, or ignored"
grep -q "$waiting" "$work/err" && fail "another failure is taken for the lock"
echo "package lock: waits for the lock, and only for it"
