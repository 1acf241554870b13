#include "messages/fingerprint.h"

#include <cstdint>

#include <openssl/evp.h>

namespace {

std::string unpadded_base64(const unsigned char* bytes, std::size_t size) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | bytes[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            text += alphabet[(bits >> count) & 63];
        }
    }
    if (count > 0) text += alphabet[(bits << (6 - count)) & 63];
    return text;
}

}  // namespace

std::string sha256_fingerprint(std::string_view key_blob) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(key_blob.data(), key_blob.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        return "SHA256:(unavailable)";
    return "SHA256:" + unpadded_base64(digest, size);
}
