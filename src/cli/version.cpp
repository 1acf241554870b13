/*
 * Formats the version text from a plain Versions value, which print_version fills from build
 * macros and the libraries' own calls.
 */
#include "cli/version.h"

#include <libssh2.h>
#include <openssl/crypto.h>
#include <zlib.h>

// KESTRIX_VERSION and KESTRIX_LIBSSH2_PATCHES come from the build: the
// project's version and the count of scripts/patches/libssh2-*.patch.

std::string version_text(const Versions& versions) {
    // Only a count of exactly 1 takes the singular; 0 takes the plural.
    const char* const patches =
        versions.libssh2_patches == 1 ? " kestrix patch" : " kestrix patches";
    return "kestrix " + versions.kestrix + "\nlibssh2 " + versions.libssh2 + " with " +
           std::to_string(versions.libssh2_patches) + patches + "\nOpenSSL " + versions.openssl +
           "\nzlib " + versions.zlib + "\n";
}

void print_version(std::FILE* out) {
    // The argument 0 asks for no minimum version, so libssh2 answers with its version text and not
    // with null.
    const Versions versions{KESTRIX_VERSION, libssh2_version(0), KESTRIX_LIBSSH2_PATCHES,
                            OpenSSL_version(OPENSSL_VERSION_STRING), zlibVersion()};
    std::fputs(version_text(versions).c_str(), out);
}
