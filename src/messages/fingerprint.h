// Key fingerprints as OpenSSH shows them.
#pragma once

#include <string>
#include <string_view>

// "SHA256:" and the unpadded base64 of the SHA-256 of a public key blob (the
// key in SSH wire format), as ssh-keygen -l prints it.
std::string sha256_fingerprint(std::string_view key_blob);
