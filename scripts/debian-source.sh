# shellcheck shell=bash
# Sourced by scripts/setup and scripts/build-windows: installing Debian
# packages, fetching Debian source packages through apt with a private sources
# list (the system's apt configuration stays untouched), and libssh2's source
# with our patches applied.

libssh2_version="1.11.1"
libssh2_patches=("$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"/patches/libssh2-*.patch)
# Built libraries are kept in folders named after the version and this stamp,
# so a changed patch set builds anew instead of reusing an older library.
# shellcheck disable=SC2034  # used by the scripts that source this file
libssh2_patch_stamp="$(cat "${libssh2_patches[@]}" | sha256sum | cut -c1-12)"

# OpenSSL for every build: 3.5 brings ML-KEM. Pinned to one Debian upload,
# since the archive's index may name a newer one before the mirrors carry it.
# shellcheck disable=SC2034  # used by the scripts that source this file
openssl_version="3.5.7"
# shellcheck disable=SC2034
openssl_debian_version="3.5.7-1~deb13u2"

# recipe_stamp FILE...: a short hash of the files, for folder names.
recipe_stamp() { cat "$@" | sha256sum | cut -c1-8; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_packages [--no-install-recommends] PACKAGE...: installs those that
# are missing; "name:arch" works too.
install_packages() {
    local options=() missing=()
    if [ "${1:-}" = --no-install-recommends ]; then options+=("$1"); shift; fi
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
            || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    echo "installing ${missing[*]}" >&2
    waiting_for_package_lock apt-get update -qq || return
    waiting_for_package_lock env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        "${options[@]}" "${missing[@]}"
}

# waiting_for_package_lock COMMAND...: runs an apt-get or dpkg command as
# root. While it fails only because another run holds the package manager's
# lock (a freshly booted machine's daily update does), it says so once and
# tries again, for up to KESTRIX_APT_LOCK_WAIT seconds (15 minutes); then the
# command's own error stands.
waiting_for_package_lock() {
    local limit="${KESTRIX_APT_LOCK_WAIT:-900}" said="" errors status deadline shown
    deadline=$((SECONDS + limit))
    shown="$((limit / 60)) minutes"
    [ $((limit % 60)) -eq 0 ] || shown="$limit seconds"
    errors="$(mktemp)"
    while :; do
        status=0
        as_root "$@" 2> "$errors" || status=$?
        if [ "$status" -eq 0 ] || [ "$SECONDS" -ge "$deadline" ] || ! grep -Eq \
            'Could not get lock|Unable to acquire the dpkg frontend lock|lock was locked by another process' \
            "$errors"; then
            cat "$errors" >&2
            rm -f "$errors"
            return "$status"
        fi
        if [ -z "$said" ]; then
            echo "waiting for another package manager run to release its lock (up to $shown)" >&2
            said=1
        fi
        sleep 2
    done
}

# The Debian archive this machine already uses, read from its own apt sources:
# the first source that serves this release's own suite.
debian_archive_uri() {
    local codename uri
    codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
    uri="$(awk -v codename="$codename" '
        /^[ \t]*$/ { uris = "" }
        /^[Uu][Rr][Ii][Ss]:/ { uris = $2 }
        /^[Ss]uites:/ { for (i = 2; i <= NF; i++) if ($i == codename && uris != "") { print uris; exit } }
        /^deb[ \t]/ { for (i = 2; i < NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($(i+1) == codename) { print $i; exit } } }
    ' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | head -n 1)"
    if [ -z "$uri" ]; then
        echo "no Debian archive for '$codename' found in this machine's apt sources" >&2
        exit 1
    fi
    echo "$uri"
}

# fetch_debian_source WORK PACKAGE SUITE VERSION [DEBIAN_VERSION]: unpacks
# the source package of SUITE (or exactly DEBIAN_VERSION of it) into WORK/src,
# checks that its upstream version is VERSION, and prints the path of the
# unpacked tree.
fetch_debian_source() {
    local work="$1" package="$2" suite="$3" version="$4" uri src
    local wanted="$package/$suite"
    [ -n "${5:-}" ] && wanted="$package=$5"
    uri="$(debian_archive_uri)"
    mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main" \
        > "$work/sources.list"
    local opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
                -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
    apt-get "${opts[@]}" -qq update >&2
    (cd "$work/src" && apt-get "${opts[@]}" -qq source "$wanted") >&2
    src="$(find "$work/src" -maxdepth 1 -type d -name "$package-$version" | head -n 1)"
    if [ -z "$src" ]; then
        echo "the $package source package in $suite is not version $version" >&2
        exit 1
    fi
    echo "$src"
}

# Debian 13's libssh2 with every patch in scripts/patches/ applied; prints the
# path of the tree.
fetch_libssh2_source() {
    local work="$1" src
    src="$(fetch_debian_source "$work" libssh2 trixie "$libssh2_version")"
    for p in "${libssh2_patches[@]}"; do
        # Inside a command substitution errexit does not stop the caller,
        # so a patch that does not apply must fail the function itself.
        patch -d "$src" -p1 --forward --quiet < "$p" >&2 || {
            echo "libssh2 patch does not apply: $p" >&2
            return 1
        }
    done
    echo "$src"
}
