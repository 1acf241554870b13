#include <gtest/gtest.h>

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
        // The SHA-256 of nothing: base64 without its trailing '='.
        {"", "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_fingerprint(c.blob), c.shown);
}
