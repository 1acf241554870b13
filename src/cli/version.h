// What --version prints: this program's version and the libraries it runs on.
#pragma once

#include <cstdio>
#include <string>

struct Versions {
    std::string kestrix;
    std::string libssh2;
    int libssh2_patches;  // this project's patches built into libssh2
    std::string openssl;
    std::string zlib;
};

// One line each: "kestrix 0.1.0", "libssh2 1.11.1 with 27 kestrix patches",
// "OpenSSL 3.5.7", "zlib 1.3.1".
std::string version_text(const Versions& versions);

// The versions of this build and of the libraries linked in.
void print_version(std::FILE* out = stdout);
