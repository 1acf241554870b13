/*
 * Builds the bytes a server sends before encryption starts and checks what parse_server_kexinit
 * reads from them: a version line, then packets, one of which carries the KEXINIT message with its
 * name lists. The helpers work from the inside out, from fields to payload to packet, and compute
 * the lengths, so a test can change one list and still have a consistent packet. Malformed input
 * is made by cutting such a packet or by writing its bytes by hand, and must give no proposal.
 */
#include <gtest/gtest.h>

#include <string>

#include "handshake/server_kexinit.h"

namespace {

// Writes the highest byte first, as SSH does: 1000 becomes 00 00 03 e8. The braces list four
// characters, so zero bytes are kept and the result is always 4 long.
std::string u32(std::size_t value) {
    return {static_cast<char>(value >> 24 & 0xff), static_cast<char>(value >> 16 & 0xff),
            static_cast<char>(value >> 8 & 0xff), static_cast<char>(value & 0xff)};
}

std::string string_field(const std::string& text) { return u32(text.size()) + text; }

// An unencrypted packet: length, padding length, payload, padding.
std::string packet(const std::string& payload, std::size_t padding = 4) {
    // The length counts the padding length byte, the payload and the padding, but not itself: a
    // payload of 2 with 4 bytes of padding gives 7. The total is not rounded to SSH's block size,
    // so these packets would fail in a parser that insisted on it.
    return u32(payload.size() + padding + 1) + static_cast<char>(padding) + payload +
           std::string(padding, '\0');
}

// The two directions differ for ciphers, MACs and compression, so a parser that swapped them would
// be noticed.
struct Lists {
    std::string kex = "curve25519-sha256,ext-info-s";
    std::string host_key = "ssh-ed25519";
    std::string cipher_cs = "aes128-ctr,3des-cbc";
    std::string cipher_sc = "aes256-ctr";
    std::string mac_cs = "hmac-sha2-256";
    std::string mac_sc = "hmac-sha1";
    std::string comp_cs = "none,zlib@openssh.com";
    std::string comp_sc = "none";
};

std::string kexinit_payload(const Lists& l) {
    // Message number 20, a 16-byte cookie, the eight lists, two empty language lists, one flag
    // byte and a reserved number. The zero flag is added as a character; a string literal would
    // end at it and add nothing.
    return std::string(1, '\x14') + std::string(16, 'c') + string_field(l.kex) +
           string_field(l.host_key) + string_field(l.cipher_cs) + string_field(l.cipher_sc) +
           string_field(l.mac_cs) + string_field(l.mac_sc) + string_field(l.comp_cs) +
           string_field(l.comp_sc) + string_field("") + string_field("") + '\0' + u32(0);
}

const std::string version = "SSH-2.0-OpenSSH_9.2\r\n";

TEST(ServerKexinit, ReadsEveryListOfAWellFormedProposal) {
    const auto proposal = parse_server_kexinit(version + packet(kexinit_payload({})));
    // Has to stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(proposal);
    EXPECT_EQ(proposal->kex, (NameList{"curve25519-sha256", "ext-info-s"}));
    EXPECT_EQ(proposal->host_key, (NameList{"ssh-ed25519"}));
    EXPECT_EQ(proposal->cipher_cs, (NameList{"aes128-ctr", "3des-cbc"}));
    EXPECT_EQ(proposal->cipher_sc, (NameList{"aes256-ctr"}));
    EXPECT_EQ(proposal->mac_cs, (NameList{"hmac-sha2-256"}));
    EXPECT_EQ(proposal->mac_sc, (NameList{"hmac-sha1"}));
    EXPECT_EQ(proposal->compression_cs, (NameList{"none", "zlib@openssh.com"}));
    EXPECT_EQ(proposal->compression_sc, (NameList{"none"}));
}

TEST(ServerKexinit, SkipsGreetingLinesAndEarlierPackets) {
    // A message of another type with a different padding, so the parser must use the packet's own
    // lengths to find the next one. The second greeting line contains SSH- in the middle, which
    // must not pass for the version line.
    const std::string ignore_packet = packet(std::string(1, '\x02') + string_field("x"), 7);
    const auto proposal = parse_server_kexinit("Welcome\r\nnot SSH- at the start\n" + version +
                                               ignore_packet + packet(kexinit_payload({}), 9));
    ASSERT_TRUE(proposal);
    EXPECT_EQ(proposal->cipher_sc, (NameList{"aes256-ctr"}));
}

// A list of length 0 gives no names rather than one empty name. An empty name between commas is an
// error, as the next test shows.
TEST(ServerKexinit, AnEmptyListIsNoNames) {
    Lists lists;
    lists.host_key = "";
    const auto proposal = parse_server_kexinit(version + packet(kexinit_payload(lists)));
    ASSERT_TRUE(proposal);
    EXPECT_TRUE(proposal->host_key.empty());
}

TEST(ServerKexinit, RejectsWhatIsIncompleteOrMalformed) {
    const std::string good = packet(kexinit_payload({}));
    struct Case {
        const char* what;
        std::string received;
    };
    // Puts the names into a packet that is otherwise valid and has correct lengths, so only the
    // names can cause a refusal.
    const auto with_cipher = [](const std::string& names) {
        Lists lists;
        lists.cipher_cs = names;
        return version + packet(kexinit_payload(lists));
    };
    // Some rows rest on exact counts. A packet length of 8 leaves 7 bytes after the padding
    // length, fewer than the 9 claimed; a length of 5 with 4 of padding leaves no payload. The cut
    // at 17 + 4 + 30 passes the message number, the cookie and the 28 characters of the first
    // list, and ends 2 bytes into the length of the second.
    const Case cases[] = {
        {"nothing", ""},
        {"no version line", good},
        {"version line without its end", "SSH-2.0-x"},
        {"packet cut short", version + good.substr(0, good.size() - 1)},
        {"length field cut short", version + good.substr(0, 3)},
        {"no KEXINIT among the packets", version + packet(std::string(1, '\x02'))},
        {"padding longer than the packet", version + u32(8) + '\x09' + std::string(7, 'x')},
        {"empty payload", version + u32(5) + '\x04' + std::string(4, '\0')},
        {"payload ends inside the cookie",
         version + packet(std::string(1, '\x14') + std::string(10, 'c'))},
        {"payload ends before the last list",
         version + packet(kexinit_payload({}).substr(0, 17 + 4 + 30))},
        {"name list longer than the payload",
         version + packet(std::string(1, '\x14') + std::string(16, 'c') + u32(1000) + "abc")},
        {"space in a name", with_cipher("aes128-ctr,3des cbc")},
        {"control character", with_cipher("aes128-ctr\x1b[31m")},
        {"byte above ASCII", with_cipher("aes\xc3\xa9-ctr")},
        {"empty name between commas", with_cipher("aes128-ctr,,aes256-ctr")},
        {"leading comma", with_cipher(",aes128-ctr")},
        {"trailing comma", with_cipher("aes128-ctr,")},
        {"name of 65 characters", with_cipher(std::string(65, 'a'))},
    };
    for (const Case& c : cases) EXPECT_FALSE(parse_server_kexinit(c.received)) << c.what;
    // The longest name accepted, one character below the last refused row. It also shows that
    // with_cipher builds input that can be parsed.
    EXPECT_TRUE(parse_server_kexinit(with_cipher(std::string(64, 'a'))));
}

}  // namespace
