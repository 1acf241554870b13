// The digests both ends of a copy can compute: SHA-256, and the weaker ones
// a server's check-file extension may offer instead, through OpenSSL's
// libcrypto.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class HashAlgorithm { sha256, sha1, md5 };

// "SHA-256", "SHA-1", "MD5".
const char* hash_label(HashAlgorithm algorithm);
// The name in the check-file extension: "sha256", "sha1", "md5".
const char* hash_wire_name(HashAlgorithm algorithm);
// Bytes of the digest: 32, 20, 16.
std::size_t hash_length(HashAlgorithm algorithm);

// One running digest; owns its libcrypto context.
class Digest {
public:
    explicit Digest(HashAlgorithm algorithm);
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    ~Digest();
    void update(const char* data, std::size_t size);
    // Lower-case hexadecimal; empty when the library failed at any step.
    std::string finish();

private:
    struct Context;
    Context* context_;
    bool failed_ = false;
};

// Lower-case hexadecimal of raw bytes.
std::string hex_text(std::string_view bytes);
