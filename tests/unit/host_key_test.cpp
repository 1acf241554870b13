#include <gtest/gtest.h>

#include "session/host_key.h"

TEST(HostKey, KnownHostsNameBracketsOnlyNonDefaultPorts) {
    EXPECT_EQ(known_hosts_name("127.0.0.1", 22), "127.0.0.1");
    EXPECT_EQ(known_hosts_name("127.0.0.1", 2222), "[127.0.0.1]:2222");
    EXPECT_EQ(known_hosts_name("10.0.0.7", 1), "[10.0.0.7]:1");
}

TEST(HostKey, Sha256FingerprintIsUnpaddedBase64) {
    unsigned char zeros[32] = {};
    EXPECT_EQ(sha256_fingerprint_text(zeros),
              "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    // SHA-256 of the empty string, as `ssh-keygen -l` would print it.
    const unsigned char empty[32] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14,
                                     0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
                                     0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c,
                                     0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    EXPECT_EQ(sha256_fingerprint_text(empty),
              "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}
