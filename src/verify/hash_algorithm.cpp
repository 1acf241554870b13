/*
 * Maps each algorithm to its libcrypto digest, display label, protocol name and byte length, and
 * digests data that arrives in pieces. A Digest is initialised on construction, fed by update in
 * byte order, and read once by finish. A single failure flag carries a libcrypto error through to
 * the end, where it shows as an empty string.
 */
#include "verify/hash_algorithm.h"

#include <openssl/evp.h>

namespace {

const EVP_MD* evp_of(HashAlgorithm algorithm) {
    switch (algorithm) {
    case HashAlgorithm::sha1: return EVP_sha1();
    case HashAlgorithm::md5: return EVP_md5();
    case HashAlgorithm::sha256: break;
    }
    return EVP_sha256();
}

}  // namespace

const char* hash_label(HashAlgorithm algorithm) {
    switch (algorithm) {
    case HashAlgorithm::sha1: return "SHA-1";
    case HashAlgorithm::md5: return "MD5";
    case HashAlgorithm::sha256: break;
    }
    return "SHA-256";
}

const char* hash_wire_name(HashAlgorithm algorithm) {
    switch (algorithm) {
    case HashAlgorithm::sha1: return "sha1";
    case HashAlgorithm::md5: return "md5";
    case HashAlgorithm::sha256: break;
    }
    return "sha256";
}

std::size_t hash_length(HashAlgorithm algorithm) {
    switch (algorithm) {
    case HashAlgorithm::sha1: return 20;
    case HashAlgorithm::md5: return 16;
    case HashAlgorithm::sha256: break;
    }
    return 32;
}

struct Digest::Context {
    EVP_MD_CTX* evp;
};

// A null context from libcrypto or a failed initialisation is recorded, not thrown: update then
// does nothing and finish returns an empty string.
Digest::Digest(HashAlgorithm algorithm) : context_(new Context{EVP_MD_CTX_new()}) {
    failed_ = !context_->evp || EVP_DigestInit_ex(context_->evp, evp_of(algorithm), nullptr) != 1;
}

Digest::~Digest() {
    EVP_MD_CTX_free(context_->evp);
    delete context_;
}

void Digest::update(const char* data, std::size_t size) {
    if (!failed_ && size > 0) failed_ = EVP_DigestUpdate(context_->evp, data, size) != 1;
}

std::string Digest::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed_ || EVP_DigestFinal_ex(context_->evp, digest, &length) != 1) return {};
    failed_ = true;  // a context is finished once
    return hex_text(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string hex_text(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        // Plain char may be signed, and a negative value would index before the table. Byte 0xa7
        // becomes 167: 167 >> 4 is 10, giving 'a', and 167 & 15 is 7, giving '7'.
        const auto value = static_cast<unsigned char>(byte);
        text += digits[value >> 4];
        text += digits[value & 15];
    }
    return text;
}
