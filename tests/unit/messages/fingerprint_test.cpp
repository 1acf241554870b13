#include <gtest/gtest.h>

#include <string>

#include "messages/fingerprint.h"

TEST(Fingerprint, IsOpenSshsSha256Form) {
    struct Case {
        std::string blob;
        const char* fingerprint;
    };
    // The key's value is what ssh-keygen -l shows for the same public key.
    const Case cases[] = {
        {"", "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"},
        {std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) +
             "\x44\x99\xa8\x15\x93\x20\x7c\xae\xe5\x67\x3d\x09\xe1\x4e\x20\x10"
             "\x7c\x84\xaf\xa7\xde\x9d\xd9\x44\xed\x63\x89\xd4\x1f\x41\xe1\xc1",
         "SHA256:5VWNMV3TRGhraqNnZN4ZoRLK2y0LnJGZLKXWseS9CMw"},
    };
    for (const Case& c : cases) EXPECT_EQ(sha256_fingerprint(c.blob), c.fingerprint);
}
