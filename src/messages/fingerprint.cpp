/*
 * Hashes a key blob with OpenSSL and makes the digest printable; the session variant only fetches
 * the blob and passes it on, so equal keys give equal text.
 */
#include "messages/fingerprint.h"

#include <cstddef>

#include <openssl/evp.h>
#include <openssl/sha.h>

std::string sha256_fingerprint(std::string_view key_blob) {
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key_blob.data()), key_blob.size(), hash);
    // 32 bytes take 44 base64 characters and a terminator.
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    // The length returned leaves out the terminator: 44 here, or 43 once the single '=' is
    // trimmed.
    const int length = EVP_EncodeBlock(encoded, hash, SHA256_DIGEST_LENGTH);
    std::string text(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

std::string host_key_fingerprint(LIBSSH2_SESSION* session) {
    std::size_t length = 0;
    int type = 0;
    const char* blob = libssh2_session_hostkey(session, &length, &type);
    return blob ? sha256_fingerprint({blob, length}) : std::string();
}
