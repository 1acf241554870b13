/*
 * Tests the two parsers that read a digest computed elsewhere: parse_hash_output takes the text
 * line of a hash command, parse_check_file_reply a binary reply. Both return an optional that
 * stays empty unless the input has exactly the expected form, and both give the digest as
 * lower-case hexadecimal.
 */
#include "verify/hash_output.h"

#include <string>

#include <gtest/gtest.h>

namespace {

const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct OutputCase {
    std::string output;
    bool accepted;
};

TEST(HashOutput, OnlyOneLineOfTheDigestForStandardInput) {
    const OutputCase cases[] = {
        {empty_sha256 + "  -\n", true},
        {empty_sha256 + " *-\n", true},                       // shasum's binary mode
        {"", false},                                           // printed nothing
        {empty_sha256 + "  -\n" + empty_sha256 + "  -\n", false},  // two lines
        {empty_sha256 + "  -", false},                         // no newline
        {empty_sha256 + "  -\r\n", false},
        {empty_sha256 + "  file\n", false},                    // a file name, not stdin
        {"\\" + empty_sha256 + "  -\n", false},                // an escaped name's mark
        {empty_sha256.substr(0, 63) + "  -\n", false},         // one digit short
        {empty_sha256 + "0  -\n", false},                      // one digit more
        {"E3B0" + empty_sha256.substr(4) + "  -\n", false},    // upper case
        {"g3b0" + empty_sha256.substr(4) + "  -\n", false},    // not hexadecimal
        {"sha256sum: -: No such file\n", false},
        {empty_sha256.substr(0, 40) + "  -\n", false},         // a SHA-1 for a SHA-256
    };
    for (const OutputCase& c : cases) {
        // The length is in bytes, so 32 asks for 64 hexadecimal digits; the row with 40 digits is
        // refused for that reason.
        const auto digest = parse_hash_output(c.output, 32);
        EXPECT_EQ(digest.has_value(), c.accepted) << c.output;
        if (digest) {
            // The space, the mark and the newline are not part of the result.
            EXPECT_EQ(*digest, empty_sha256);
        }
    }
}

// Builds a reply as an SSH string followed by the raw digest: a four-byte length with the highest
// byte first, then the name. Only the last length byte is set, so sha256 gives 0, 0, 0, 6 and
// names must stay short.
std::string reply(const std::string& name, const std::string& digest) {
    std::string data(4, '\0');
    data[3] = static_cast<char>(name.size());
    return data + name + digest;
}

struct ReplyCase {
    std::string data;
    HashAlgorithm asked;
    bool accepted;
};

TEST(HashOutput, CheckFileReplyNamesTheAlgorithmAskedAndOneDigest) {
    const std::string sha1(20, '\x01');
    const std::string sha256(32, '\xab');
    // The last row claims a name of 4294967295 bytes with six present. Adding the 4 length bytes
    // in 32 bits would wrap to 3, so the bounds check must not overflow. The row before it is too
    // short even for the length.
    const ReplyCase cases[] = {
        {reply("sha256", sha256), HashAlgorithm::sha256, true},
        {reply("sha1", sha1), HashAlgorithm::sha1, true},
        {reply("md5", std::string(16, '\0')), HashAlgorithm::md5, true},
        {reply("sha1", sha1), HashAlgorithm::sha256, false},           // not what was asked
        {reply("sha256", sha256 + sha256), HashAlgorithm::sha256, false},  // two blocks' digests
        {reply("sha256", sha256.substr(1)), HashAlgorithm::sha256, false},
        {reply("SHA256", sha256), HashAlgorithm::sha256, false},
        {reply("sha256", ""), HashAlgorithm::sha256, false},
        {std::string("\0\0\0", 3), HashAlgorithm::sha256, false},
        {std::string("\xff\xff\xff\xff", 4) + "sha256", HashAlgorithm::sha256, false},  // name past the end
    };
    for (const ReplyCase& c : cases) {
        const auto parsed = parse_check_file_reply(c.data, c.asked);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.data.size();
        if (parsed) {
            // Each digest byte becomes two digits, so SHA-1's 20 bytes give 40.
            EXPECT_EQ(parsed->hex.size(), hash_length(c.asked) * 2);
        }
    }
    // Bytes below 16 keep their leading zero.
    EXPECT_EQ(parse_check_file_reply(reply("sha1", sha1), HashAlgorithm::sha1)->hex,
              "0101010101010101010101010101010101010101");
}

}  // namespace
