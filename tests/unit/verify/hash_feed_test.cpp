#include "verify/hash_feed.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

// FIPS 180-2's and RFC 1321's examples.
const char* const abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* const abc_md5 = "900150983cd24fb0d6963f7d28e17f72";
const char* const empty_sha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string digest_of(const std::string& bytes) {
    Digest digest(HashAlgorithm::sha256);
    digest.update(bytes.data(), bytes.size());
    return digest.finish();
}

TEST(HashFeed, DigestsTheBytesHandedOverInOrder) {
    HashFeed nothing({HashAlgorithm::sha256}, 8);
    EXPECT_EQ(nothing.finish(), std::vector<std::string>{empty_sha256});

    HashFeed feed({HashAlgorithm::sha256, HashAlgorithm::md5}, 8);
    std::vector<char> buffer(8);
    for (const char c : std::string("abc")) {
        buffer[0] = c;
        feed.add(buffer, 1);
        ASSERT_EQ(buffer.size(), 8u);  // an empty buffer of the same size comes back
    }
    EXPECT_EQ(feed.handed(), 3u);
    EXPECT_EQ(feed.finish(), (std::vector<std::string>{abc_sha256, abc_md5}));
}

// Many more buffers than the thread holds at once: the feed waits for it,
// and each buffer handed back is one already digested.
TEST(HashFeed, ManyBuffersComeOutAsOneDigest) {
    std::string all;
    HashFeed feed({HashAlgorithm::sha256}, 4096);
    std::vector<char> buffer(4096);
    for (int round = 0; round < 1000; ++round) {
        const std::size_t used = 1 + static_cast<std::size_t>(round * 37) % buffer.size();
        for (std::size_t i = 0; i < used; ++i) buffer[i] = static_cast<char>(round + i);
        all.append(buffer.data(), used);
        feed.add(buffer, used);
    }
    EXPECT_EQ(feed.finish().front(), digest_of(all));
}

// Bytes read back from the file from where the digest stands: a resumed
// prefix first, then what several streams put in place.
TEST(HashFeed, ReadsBackFromTheFileUpToWhatIsInPlace) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::string content;
    for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
    std::fflush(file);
    const int fd = fileno(file);

    HashFeed feed({HashAlgorithm::sha256}, 4096);
    EXPECT_TRUE(feed.add_from(fd, 5000));
    EXPECT_TRUE(feed.add_from(fd, 5000));  // nothing new
    std::vector<char> buffer(4096);
    std::copy(content.begin() + 5000, content.begin() + 9000, buffer.begin());
    feed.add(buffer, 4000);
    EXPECT_TRUE(feed.add_from(fd, content.size()));
    EXPECT_FALSE(feed.add_from(fd, content.size() + 1));  // the file ends before
    EXPECT_EQ(feed.finish().front(), digest_of(content));
    std::fclose(file);
}

}  // namespace
