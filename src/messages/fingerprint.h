// A public key's fingerprint as OpenSSH shows it.
#pragma once

#include <string>
#include <string_view>

// "SHA256:" and the unpadded base64 of the SHA-256 hash of the key blob.
std::string sha256_fingerprint(std::string_view key_blob);
