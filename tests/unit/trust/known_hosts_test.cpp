/*
 * Table-driven tests for reading OpenSSH known_hosts text, from base64 and key blobs up to whole
 * lines and host matching. Keys are built as raw blobs by the test_keys helpers, encoded with
 * encode_base64 into a line, and must come back from parse_known_hosts with the line's number,
 * marker and decoded blob. Host matching is tested apart from parsing: host_field_matches takes
 * the host field as plain text. The tests share only constant strings, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_blobs.h"
#include "trust/known_hosts.h"

namespace {

using namespace std::string_literals;

// The hosts field is the pattern list as it stands in a line; name is the host being looked up,
// written "[address]:port" when the port is not the default.
struct MatchRow {
    std::string hosts;
    std::string name;
    bool matches;
};

// Hashed by `ssh-keygen -H` from "[127.0.0.1]:2222" and "example.org".
constexpr const char* hashed_port_2222 =
    "|1|/+0qoAbcWaTHoDkTgCYFXS7wmzo=|ayZvf97QxahdezUmRwF6ytfvmbI=";
// In this format the second part is a salt and the third a keyed hash of the name, so neither can
// be edited by hand: a changed name needs a newly generated string. The "Example.Org" row passes
// only if the name is lowered before it is hashed.
constexpr const char* hashed_example_org =
    "|1|QH8K0C5rT4K4XHmAAWAjilS5R6E=|Uri5TdtVuFClkS1RKQnbDBQakLI=";

}  // namespace

TEST(KnownHosts, HostFieldMatchesAsOpenSshDoes) {
    const std::vector<MatchRow> rows = {
        {"example.org", "example.org", true},
        {"Example.ORG", "example.org", true},
        {"example.org", "EXAMPLE.org", true},
        {"example.org", "example.org.", false},
        {"a.org,b.org,example.org", "example.org", true},
        {"*", "[127.0.0.1]:2222", true},
        {"*.example.org", "a.b.example.org", true},
        {"*.example.org", "example.org", false},
        {"127.0.0.?", "127.0.0.1", true},
        {"127.0.0.?", "127.0.0.10", false},
        {"127.0.0.?", "[127.0.0.1]:2222", false},  // another port is another name
        {"[127.0.0.?]:2222", "[127.0.0.1]:2222", true},
        {"[127.0.0.1]:*", "[127.0.0.1]:2222", true},
        {"[127.0.0.1]:*", "127.0.0.1", false},
        {"[127.0.0.1]:2222", "[127.0.0.1]:22222", false},
        {"a*b*c", "aXXbYc", true},
        {"a*b*c", "aXXbYcd", false},
        {"*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), false},
        // A negated match rules the line out, wherever it stands in the list.
        {"!example.org,*", "example.org", false},
        {"*,!example.org", "example.org", false},
        {"!example.org,*", "other.org", true},
        {"!example.org", "other.org", false},  // no positive match at all
        {"!*.org,example.org", "example.org", false},
        {",example.org", "example.org", true},
        {"", "example.org", false},
        {hashed_port_2222, "[127.0.0.1]:2222", true},
        {hashed_port_2222, "[127.0.0.1]:2223", false},
        {hashed_port_2222, "127.0.0.1", false},
        {hashed_example_org, "Example.Org", true},
        {"|1|AAAAAA|BBBBBB", "example.org", false},
        {"|1|QH8K0C5rT4K4XHmAAWAjilS5R6E=", "example.org", false},
        {"|2|QH8K0C5rT4K4XHmAAWAjilS5R6E=|Uri5TdtVuFClkS1RKQnbDBQakLI=", "example.org", false},
    };
    for (const MatchRow& row : rows)
        EXPECT_EQ(host_field_matches(row.hosts, row.name), row.matches)
            << row.hosts << " against " << row.name;
}

// The ed25519 blob is 4 + 11 + 4 + 32 = 51 bytes, which is 68 base64 characters without padding.
// Cutting one character breaks the base64; cutting four leaves 64 valid characters but only 48
// bytes, so the key itself must be checked for length too.
TEST(KnownHosts, LinesAreReadStrictly) {
    const std::string ed = encode_base64(test_keys::ed25519('k'));
    const std::string rsa = encode_base64(test_keys::rsa('n'));
    const std::string full = "host ssh-ed25519 " + ed;
    // The marker is expected even where valid is false: "@revoked" alone still reports revoked,
    // while an unknown or wrongly cased marker reports none.
    struct Row {
        std::string text;
        HostMarker marker;
        bool valid;
    };
    // Literals with a NUL inside need the s suffix, since a plain C string would end there and the
    // row would test something else.
    const std::vector<Row> rows = {
        {full, HostMarker::none, true},
        {full + " a comment with words", HostMarker::none, true},
        {"  host\tssh-ed25519 \t" + ed + "\r", HostMarker::none, true},
        {"@revoked " + full, HostMarker::revoked, true},
        {"@cert-authority *.example.org ssh-ed25519 " + ed, HostMarker::cert_authority, true},
        {"@Revoked " + full, HostMarker::none, false},
        {"@other " + full, HostMarker::none, false},
        {"@revoked", HostMarker::revoked, false},
        {"host", HostMarker::none, false},
        {"host ssh-ed25519", HostMarker::none, false},
        {"host ssh-rsa " + ed, HostMarker::none, false},  // the blob says ssh-ed25519
        {full.substr(0, full.size() - 1), HostMarker::none, false},  // torn base64
        {full.substr(0, full.size() - 4), HostMarker::none, false},  // torn key
        {"host ssh-ed25519 " + encode_base64(test_keys::ed25519('k') + "x"), HostMarker::none,
         false},
        {"host ssh-newtype AAAAC3NzaC1uZXd0eXBl", HostMarker::none, false},
        {"|1|AAAAAA|BBBBBB ssh-ed25519 " + ed, HostMarker::none, false},
        {std::string(hashed_port_2222) + " ssh-ed25519 " + ed, HostMarker::none, true},
        // As OpenSSH 9.2's ssh reads them: a NUL ends the line, CR, VT and FF
        // inside the key are skipped, and an RSA key may be named by its
        // signature algorithms.
        {"host\0x ssh-ed25519 "s + ed, HostMarker::none, false},
        {"host ssh-ed25519 " + ed.substr(0, 20) + "\0"s + ed.substr(20), HostMarker::none, false},
        {"host ssh-ed25519 " + ed + "\0junk"s, HostMarker::none, true},
        {"host ssh-ed25519 " + ed + " \0"s, HostMarker::none, true},
        {"host ssh-ed25519 " + ed + "\r\r", HostMarker::none, true},
        {"host ssh-ed25519 " + ed.substr(0, 20) + "\v" + ed.substr(20), HostMarker::none, true},
        {"host ssh-ed25519 " + ed.substr(0, 20) + "\f\r" + ed.substr(20), HostMarker::none, true},
        {"host ssh-ed25519\v" + ed, HostMarker::none, false},
        {"host ssh-ed25519 " + ed.substr(0, 36) + "\r", HostMarker::none, false},  // torn
        {"host rsa-sha2-512 " + rsa, HostMarker::none, true},
        {"@revoked host rsa-sha2-256 " + rsa, HostMarker::revoked, true},
        {"host RSA-SHA2-512 " + rsa, HostMarker::none, false},
        {"host rsa-sha2-512 " + ed, HostMarker::none, false},
    };
    for (const Row& row : rows) {
        const auto entries = parse_known_hosts(row.text);
        // A bad line still yields one entry. This has to be an ASSERT because the checks below
        // index entries[0].
        ASSERT_EQ(entries.size(), 1U) << row.text;
        EXPECT_EQ(entries[0].line, 1) << row.text;
        EXPECT_EQ(entries[0].marker, row.marker) << row.text;
        EXPECT_EQ(entries[0].valid, row.valid) << row.text;
        // An invalid entry must carry no key bytes, so a caller that forgets to look at valid has
        // nothing to compare with.
        EXPECT_EQ(entries[0].key_blob.empty(), !row.valid) << row.text;
    }
}

TEST(KnownHosts, CommentsAndBlankLinesAreSkippedButCounted) {
    const std::string ed = encode_base64(test_keys::ed25519('k'));
    const auto entries = parse_known_hosts("# mine\n\n \t\n\t# indented\r\na ssh-ed25519 " + ed +
                                           "\ngarbage\nb,c ssh-ed25519 " + ed);
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].line, 5);
    EXPECT_EQ(entries[0].hosts, "a");
    EXPECT_EQ(entries[0].key_type, "ssh-ed25519");
    EXPECT_EQ(entries[0].key_blob, test_keys::ed25519('k'));
    // Unlike a comment, garbage is kept as an invalid entry, so it can be reported by its line
    // number.
    EXPECT_EQ(entries[1].line, 6);
    EXPECT_FALSE(entries[1].valid);
    EXPECT_EQ(entries[2].line, 7);
    EXPECT_EQ(entries[2].hosts, "b,c");
    EXPECT_TRUE(entries[2].valid);
    // The line names a signature algorithm, but key_type comes out as the type named in the blob.
    EXPECT_EQ(parse_known_hosts("a rsa-sha2-256 " + encode_base64(test_keys::rsa('n')))[0].key_type,
              "ssh-rsa");
    EXPECT_TRUE(parse_known_hosts("").empty());
    EXPECT_TRUE(parse_known_hosts("\n\n# only\n").empty());
}

// key_blob_type gives the type name for a well-formed blob and an empty string for a refused one.
// The ssh-dss row passes with one-byte numbers, so for that type the name vouches for the layout
// and not for the key size.
TEST(KnownHosts, KeyBlobsAreCheckedForTheirStructure) {
    using test_keys::ssh_string;
    const std::string point256 = test_keys::curve_point(NID_X9_62_prime256v1, 'p');
    // Length and leading byte stay right, so only a check of the curve equation can refuse this
    // point.
    std::string nudged256 = point256;  // y + 1: no longer on the curve
    ++nudged256.back();
    // The leading zero keeps the number positive, since 0xc3 has its top bit set. Putting another
    // 0xc3 in front, as a row below does, makes it a negative SSH integer.
    const std::string rsa_n = "\x00\xc3"s + std::string(254, 'n');
    struct Row {
        std::string blob;
        const char* type;
    };
    // Some bad rows have the right size on purpose: a 97-byte P-384 point plus 36 zeros gives the
    // 133 bytes of a P-521 point. The row starting with four 0xff bytes claims a length of
    // 4294967295; added to an offset of 4 in 32 bits that wraps to 3, so the length has to be
    // compared with the bytes left.
    const std::vector<Row> rows = {
        {test_keys::ed25519('k'), "ssh-ed25519"},
        {ssh_string("ssh-ed25519") + ssh_string(std::string(31, 'k')), ""},
        {test_keys::ed25519('k') + "x", ""},
        {test_keys::ed25519('k').substr(0, 40), ""},
        {test_keys::rsa('n'), "ssh-rsa"},
        {ssh_string("ssh-rsa") + ssh_string("\x01\x00\x01"s) + ssh_string("\xc3" + rsa_n), ""},
        {ssh_string("ssh-rsa") + ssh_string("\x01\x00\x01"s), ""},
        {test_keys::ecdsa256('p'), "ecdsa-sha2-nistp256"},
        {ssh_string("ecdsa-sha2-nistp256") + ssh_string("nistp384") + ssh_string(point256), ""},
        {ssh_string("ecdsa-sha2-nistp256") + ssh_string("nistp256") + ssh_string(point256 + "p"),
         ""},
        {ssh_string("ecdsa-sha2-nistp256") + ssh_string("nistp256") +
             ssh_string("\x02" + point256.substr(1)),
         ""},
        {ssh_string("ecdsa-sha2-nistp256") + ssh_string("nistp256") + ssh_string(nudged256),
         ""},
        {ssh_string("ecdsa-sha2-nistp256") + ssh_string("nistp256") +
             ssh_string("\x04" + std::string(64, 'p')),
         ""},
        {ssh_string("ecdsa-sha2-nistp256") + ssh_string("nistp256") +
             ssh_string("\x04" + std::string(64, '\xff')),  // coordinates past the field
         ""},
        {test_keys::ecdsa("nistp384", NID_secp384r1, 'p'), "ecdsa-sha2-nistp384"},
        {ssh_string("ecdsa-sha2-nistp384") + ssh_string("nistp384") +
             ssh_string("\x04" + std::string(96, 'p')),
         ""},
        {test_keys::ecdsa("nistp521", NID_secp521r1, 'p'), "ecdsa-sha2-nistp521"},
        {ssh_string("ecdsa-sha2-nistp521") + ssh_string("nistp521") +
             ssh_string(test_keys::curve_point(NID_secp384r1, 'p') + std::string(36, '\0')),
         ""},
        {ssh_string("ssh-dss") + ssh_string("p") + ssh_string("q") + ssh_string("g") +
             ssh_string("y"),
         "ssh-dss"},
        {ssh_string("ssh-newtype") + ssh_string("k"), ""},
        {"\xff\xff\xff\xff"s + "ssh-ed25519", ""},
        {"", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(key_blob_type(row.blob), row.type) << row.blob;
}

TEST(KnownHosts, Base64IsDecodedStrictly) {
    struct Row {
        const char* text;
        bool ok;
        const char* bytes;
    };
    // Input comes in groups of four with padding only at the end: "foob" is one full group plus
    // one byte, hence "Zm9vYg==". Empty text is a failure, although encoding nothing gives empty
    // text, so the two functions do not round-trip for empty data.
    const std::vector<Row> rows = {
        {"Zm9v", true, "foo"},      {"Zm9vYg==", true, "foob"}, {"Zm9vYmE=", true, "fooba"},
        {"Zm9vYmFy", true, "foobar"}, {"", false, ""},         {"Zm9", false, ""},
        {"Zm=v", false, ""},        {"Z===", false, ""},       {"====", false, ""},
        {"Zm9v\n", false, ""},      {"Zm 9v", false, ""},      {"Zm9-", false, ""},
    };
    for (const Row& row : rows) {
        std::string bytes;
        EXPECT_EQ(decode_base64(row.text, bytes), row.ok) << row.text;
        // The output is compared only after success; what it holds after a failed decode is left
        // open.
        if (row.ok) {
            EXPECT_EQ(bytes, row.bytes) << row.text;
        }
    }
    EXPECT_EQ(encode_base64("foob"), "Zm9vYg==");
    EXPECT_EQ(encode_base64(""), "");
}
