#!/bin/sh
# Fails when groff or man warn about the man page.
page="$1"
warnings="$(groff -ww -man -z "$page" 2>&1; MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)"
[ -z "$warnings" ] && exit 0
echo "$warnings"
exit 1
