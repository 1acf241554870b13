#include <gtest/gtest.h>

#include <string>

#include "key_blobs.h"
#include "messages/fingerprint.h"

// Expected values from ssh-keygen -l on a .pub line holding the same blob.
TEST(Fingerprint, MatchesSshKeygen) {
    const struct {
        std::string blob;
        const char* shown;
    } cases[] = {
        {test_keys::ed25519('\x01'), "SHA256:RXm/ruZ0eTzRXKwi1AQEDynB0VgHQ2ac9KPSFdf/YnA"},
        {test_keys::rsa('Z'), "SHA256:jEAia+lHzIM7rJcDfzjI5jTFM7L5e5kJKkhca+3zfyM"},
        {std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) +
             "\x44\x99\xa8\x15\x93\x20\x7c\xae\xe5\x67\x3d\x09\xe1\x4e\x20\x10"
             "\x7c\x84\xaf\xa7\xde\x9d\xd9\x44\xed\x63\x89\xd4\x1f\x41\xe1\xc1",
         "SHA256:5VWNMV3TRGhraqNnZN4ZoRLK2y0LnJGZLKXWseS9CMw"},
        // The SHA-256 of nothing: base64 without its trailing '='.
        {"", "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_fingerprint(c.blob), c.shown);
}
