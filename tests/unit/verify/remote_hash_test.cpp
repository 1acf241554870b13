/*
 * Checks which hash algorithm check_file_choice_from picks from a comma-separated list. SHA-256
 * comes before SHA-1 and MD5 wherever it stands in the list, longer SHA-2 variants are passed
 * over, and a list without these three gives no choice.
 */
#include "verify/remote_hash.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* listed;
    std::optional<HashAlgorithm> chosen;
};

TEST(RemoteHash, CheckFileIsAskedForTheStrongestAlgorithmListed) {
    const Case cases[] = {
        {"", HashAlgorithm::sha256},  // listed without its algorithms
        {"md5,sha1,sha224,sha256,sha384,sha512", HashAlgorithm::sha256},
        {"md5,sha1", HashAlgorithm::sha1},
        {"md5", HashAlgorithm::md5},
        {"sha512,crc32", std::nullopt},
        {"sha2566,xsha1", std::nullopt},  // whole names only
        {"sha1,", HashAlgorithm::sha1},
    };
    for (const Case& c : cases) EXPECT_EQ(check_file_choice_from(c.listed), c.chosen) << c.listed;
}

}  // namespace
