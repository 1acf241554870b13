#include <gtest/gtest.h>

#include "cli/version.h"

TEST(Version, OneLineForTheProgramAndEachLibrary) {
    EXPECT_EQ(version_text({"0.1.0", "1.11.1", 27, "3.5.7", "1.2.13"}),
              "kestrix 0.1.0\nlibssh2 1.11.1 with 27 kestrix patches\nOpenSSL 3.5.7\n"
              "zlib 1.2.13\n");
    EXPECT_EQ(version_text({"2.0.0", "1.11.1", 1, "3.0.2", "1.3"}),
              "kestrix 2.0.0\nlibssh2 1.11.1 with 1 kestrix patch\nOpenSSL 3.0.2\nzlib 1.3\n");
}
