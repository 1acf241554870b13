/*
 * Checks which algorithm names kestrix offers to a server and in what order. The order is tested
 * as closely as the content because SSH negotiation favours the names that the client lists first.
 * Host key names are reordered by the caller's preference and ciphers by whether the CPU
 * accelerates AES; neither may add or lose a name. A last test covers comma_list, which joins
 * names into one text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "handshake/algorithms.h"

namespace {

// One call of host_key_preference. expected is the complete list, so a lost or added name shows as
// well as a wrong order.
struct HostKeyCase {
    const char* what;
    NameList preferred;
    NameList expected;
};

TEST(Algorithms, HostKeyListMovesPreferredNamesToTheFront) {
    // The order without any preference. Every expected list below holds these same six names. For
    // example, preferring rsa-sha2-256, rsa-sha2-512 and ssh-ed25519 puts them first in that
    // order, and the three ecdsa names follow in the order they have here.
    const NameList standard = {"ssh-ed25519",  "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                               "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256"};
    const HostKeyCase cases[] = {
        {"nothing known", {}, standard},
        {"first stays first", {"ssh-ed25519"}, standard},
        {"one from the middle",
         {"ecdsa-sha2-nistp384"},
         {"ecdsa-sha2-nistp384", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp521",
          "rsa-sha2-512", "rsa-sha2-256"}},
        {"several, in the caller's order",
         {"rsa-sha2-256", "rsa-sha2-512", "ssh-ed25519"},
         {"rsa-sha2-256", "rsa-sha2-512", "ssh-ed25519", "ecdsa-sha2-nistp256",
          "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"}},
        {"names not offered are ignored, not added",
         {"ssh-rsa", "ssh-dss", "ssh-ed25519-cert-v01@openssh.com", "ecdsa-sha2-nistp521", ""},
         {"ecdsa-sha2-nistp521", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
          "rsa-sha2-512", "rsa-sha2-256"}},
        {"a repeated name moves once",
         {"rsa-sha2-512", "rsa-sha2-512", "ecdsa-sha2-nistp256", "rsa-sha2-512"},
         {"rsa-sha2-512", "ecdsa-sha2-nistp256", "ssh-ed25519", "ecdsa-sha2-nistp384",
          "ecdsa-sha2-nistp521", "rsa-sha2-256"}},
        {"names are matched exactly", {"SSH-ED25519", "rsa-sha2-512 "}, standard},
    };
    for (const HostKeyCase& c : cases)
        EXPECT_EQ(host_key_preference(c.preferred), c.expected) << c.what;
}

// Removed algorithms must never come back into a list, whatever its order.
TEST(Algorithms, ListsHoldNoOutdatedAlgorithm) {
    // ssh-rsa stands for RSA signatures with SHA-1; RSA keys themselves remain usable through the
    // rsa-sha2 names. The entry none would mean no encryption or no MAC at all.
    const char* const outdated[] = {
        "diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1",
        "diffie-hellman-group-exchange-sha1", "3des-cbc", "aes128-cbc", "aes192-cbc",
        "aes256-cbc", "rijndael-cbc@lysator.liu.se", "blowfish-cbc", "cast128-cbc",
        "arcfour", "arcfour128", "hmac-md5", "hmac-md5-96", "hmac-sha1-96",
        "hmac-ripemd160", "hmac-ripemd160@openssh.com", "ssh-rsa", "ssh-dss", "none"};
    // Both cipher orders are included, and the host key list is requested with outdated names as
    // the preference, to show that a caller cannot bring them back that way.
    const NameList lists[] = {kex_preference(), cipher_preference(true),
                              cipher_preference(false), mac_preference(),
                              host_key_preference({"ssh-rsa", "ssh-dss", "none"})};
    for (const NameList& list : lists)
        for (const char* name : outdated)
            EXPECT_EQ(std::count(list.begin(), list.end(), name), 0) << name;
}

// AES-GCM leads exactly where the CPU accelerates AES, chacha20-poly1305
// otherwise; either way the same ciphers are offered, each once.
TEST(Algorithms, CipherOrderFollowsAesAcceleration) {
    const NameList fast = cipher_preference(true);
    const NameList slow = cipher_preference(false);
    // These two must stop the test, because front() on an empty list is undefined.
    ASSERT_FALSE(fast.empty());
    ASSERT_FALSE(slow.empty());
    EXPECT_NE(fast.front().find("-gcm@openssh.com"), std::string::npos) << fast.front();
    EXPECT_EQ(slow.front(), "chacha20-poly1305@openssh.com");
    // Every AES-GCM cipher comes before chacha20-poly1305 on a fast CPU, and
    // chacha20-poly1305 before every AES cipher on a slow one.
    const auto position = [](const NameList& list, const std::string& name) {
        // Gives the index of a name, or the length of the list if the name is absent. An absent
        // chacha20-poly1305 would therefore satisfy the first loop, but slow begins with it and
        // the sorted lists must be equal, so fast has it too.
        return std::find(list.begin(), list.end(), name) - list.begin();
    };
    for (const std::string& name : fast) {
        // Only the GCM ciphers are tied to a place on the fast list; other AES ciphers may come
        // after chacha20-poly1305.
        if (name.find("-gcm@openssh.com") != std::string::npos) {
            EXPECT_LT(position(fast, name), position(fast, "chacha20-poly1305@openssh.com"))
                << name;
        }
    }
    for (const std::string& name : slow) {
        // rfind with position 0 matches only at the start of the name, so this picks every AES
        // cipher, GCM or not.
        if (name.rfind("aes", 0) == 0) {
            EXPECT_GT(position(slow, name), position(slow, "chacha20-poly1305@openssh.com"))
                << name;
        }
    }
    // Sorting copies removes the order from the comparison and leaves only the names. It also
    // brings equal names together, so adjacent_find reaches the end only if there are no
    // duplicates; one list is enough for that check because both are equal.
    NameList fast_sorted = fast, slow_sorted = slow;
    std::sort(fast_sorted.begin(), fast_sorted.end());
    std::sort(slow_sorted.begin(), slow_sorted.end());
    EXPECT_EQ(fast_sorted, slow_sorted);
    EXPECT_EQ(std::adjacent_find(fast_sorted.begin(), fast_sorted.end()), fast_sorted.end());
}

// The separator stands only between names: three names give two commas and an empty list gives an
// empty text.
TEST(Algorithms, CommaListJoinsWithoutSpaces) {
    EXPECT_EQ(comma_list({}), "");
    EXPECT_EQ(comma_list({"a"}), "a");
    EXPECT_EQ(comma_list({"a", "b-c@d", "e"}), "a,b-c@d,e");
}

}  // namespace
