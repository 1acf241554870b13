// The public half of a key file, read without its passphrase, for naming the
// key in messages. Key files are parsed strictly: anything unexpected gives
// an empty blob, never a guess.
#pragma once

#include <string>
#include <string_view>

// From a ".pub" file's first line: "TYPE BASE64 [comment]", where the blob's
// own algorithm name must be TYPE.
std::string public_blob_from_pub_file(std::string_view text);

// From an OpenSSH private key file ("openssh-key-v1"), whose public key is
// stored unencrypted ahead of the private part.
std::string public_blob_from_openssh_private_key(std::string_view text);

// The algorithm name the blob starts with ("ssh-ed25519"); empty when malformed.
std::string blob_algorithm(std::string_view blob);
