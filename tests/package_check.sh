#!/usr/bin/env bash
# Builds the Debian package of this build and checks it: lintian finds no
# error or warning, it holds the files a user expects, and installed into a
# throwaway root its kestrix prints the usage. The machine's own /usr is not
# touched.
set -euo pipefail
root="$1"
export KESTRIX_BUILD_DIR="$2"
. "$root/scripts/debian-source.sh"
install_packages lintian

deb="$("$root/scripts/package")"
echo "package: $deb, $(stat -c %s "$deb") bytes"

lintian --fail-on error,warning --display-info "$deb"

contents="$(dpkg-deb --contents "$deb" | awk '{print $6}')"
for file in ./usr/bin/kestrix ./usr/share/man/man1/kestrix.1.gz \
        ./usr/share/doc/kestrix/copyright ./usr/share/doc/kestrix/changelog.Debian.gz; do
    grep -qxF "$file" <<< "$contents" || { echo "package: $file missing" >&2; exit 1; }
done
dpkg-deb --field "$deb" Depends | grep -q 'libc6' \
    || { echo "package: Depends not computed from the binary" >&2; exit 1; }

throwaway="$(mktemp -d)"
trap 'rm -rf "$throwaway"' EXIT
if [ "$(id -u)" -eq 0 ]; then
    # A dpkg database of its own; the libraries the package depends on are the
    # machine's, outside this root.
    mkdir -p "$throwaway/var/lib/dpkg/info" "$throwaway/var/lib/dpkg/updates"
    touch "$throwaway/var/lib/dpkg/status"
    dpkg --root="$throwaway" --force-depends --log=/dev/null -i "$deb" \
        > "$throwaway/dpkg.log" 2>&1 || { cat "$throwaway/dpkg.log" >&2; exit 1; }
    dpkg --root="$throwaway" -L kestrix | grep -qx /usr/bin/kestrix
else
    dpkg -x "$deb" "$throwaway"
fi
status=0
usage="$("$throwaway/usr/bin/kestrix")" || status=$?
[ "$status" -eq 1 ] || { echo "package: kestrix ended with $status, not 1" >&2; exit 1; }
grep -q '^Usage: kestrix ' <<< "$usage" || { echo "package: no usage printed" >&2; exit 1; }
if dpkg-query -W -f='${Status}' kestrix 2>/dev/null | grep -q installed; then
    echo "package: kestrix got installed on the machine itself" >&2
    exit 1
fi
echo "package: lintian clean, contents complete, installed kestrix prints the usage"
