// A public key's fingerprint as OpenSSH shows it.
#pragma once

#include <string>
#include <string_view>

#include <libssh2.h>

// "SHA256:" and the unpadded base64 of the SHA-256 hash of the key blob.
std::string sha256_fingerprint(std::string_view key_blob);

// The fingerprint of the host key the server showed; empty before there is one.
std::string host_key_fingerprint(LIBSSH2_SESSION* session);
