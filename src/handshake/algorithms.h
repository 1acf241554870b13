// The algorithms kestrix offers in the key exchange, in one place: OpenSSH's
// client defaults, limited to what libssh2 implements. Left out are those
// OpenSSH's client no longer offers: SHA-1 and 1024-bit key exchange, CBC,
// RC4, Blowfish and CAST ciphers, MD5, RIPEMD and truncated MACs, and ssh-rsa
// (SHA-1) host key signatures. No certificate host key types either, since
// kestrix does not check host certificates.
#pragma once

#include <string>
#include <vector>

#include <libssh2.h>

using NameList = std::vector<std::string>;

// Each list in the order offered, most preferred first. libssh2 adds the
// ext-info and strict key exchange markers to the key exchange list itself.
NameList kex_preference();
NameList cipher_preference();  // for this machine's CPU
NameList cipher_preference(bool aes_accelerated);
NameList mac_preference();
// With compression on: "zlib" from the start, then OpenSSH's
// "zlib@openssh.com" (from the login on), which OpenSSH, dropbear and Go's
// server offer instead. Off: "none" alone.
NameList compression_preference(bool compression);

// The host key list with those names of `preferred` that it holds moved to
// its front, in their order; other names are ignored, so the list never grows.
NameList host_key_preference(const NameList& preferred);

// "a,b,c", the form libssh2 takes its preferences in.
std::string comma_list(const NameList& names);

// Sets the compression preference of both directions; libssh2 offers no
// compression at all unless its compress flag is set too.
void set_compression_preference(LIBSSH2_SESSION* session, bool compression);

// Sets the key exchange, cipher, MAC and host key preferences (ciphers and
// MACs in both directions); call before the handshake. `preferred_host_keys`
// as for host_key_preference.
void set_algorithm_preferences(LIBSSH2_SESSION* session,
                               const std::vector<std::string>& preferred_host_keys);
