#!/bin/sh
# Compiles every source file for 32-bit Windows (MinGW-w64), with the same
# warnings as errors, against the libssh2 headers of this build and the
# OpenSSL headers in the further folders given. Compile only: there is no
# Windows libssh2 to link against here.
set -eu
source_dir="$1"
libssh2_include="$2"
shift 2
# The POSIX thread model, as scripts/windows/mingw32.cmake: std::thread needs it.
compiler="${KESTRIX_WINDOWS_CXX:-i686-w64-mingw32-g++-posix}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# Only libssh2's and OpenSSL's own headers, so that no other system header
# leaks in.
mkdir "$out/include"
cp "$libssh2_include"/libssh2*.h "$out/include/"
mkdir "$out/include/openssl"
for folder in "$@"; do
    cp "$folder"/openssl/*.h "$out/include/openssl/"
done
status=0
# The POSIX file of the portability layer is not part of this build.
for file in $(find "$source_dir/src" -name '*.cpp' ! -name '*_posix.cpp' | sort); do
    # The definitions CMake gives version.cpp, with stand-in values.
    if ! "$compiler" -std=c++20 -Wall -Wextra -Wpedantic -Werror \
            -DKESTRIX_VERSION='"0"' -DKESTRIX_LIBSSH2_PATCHES=0 \
            -I"$source_dir/src" -I"$out/include" -c "$file" -o "$out/$(basename "$file").o"; then
        echo "windows build: $file does not compile" >&2
        status=1
    fi
done
exit $status
