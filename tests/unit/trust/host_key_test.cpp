/*
 * Checks how a server's host key is judged against known_hosts entries, and which key algorithms
 * to ask for when entries exist. The tests build file texts from made-up key blobs, parse them and
 * pass the entries on with a host name and an offered key. The verdict and the entry it names are
 * both compared, first for a single file and then for several files read in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_blobs.h"
#include "trust/host_key.h"

TEST(HostKey, KnownHostsNameBracketsOnlyNonDefaultPorts) {
    EXPECT_EQ(known_hosts_name("127.0.0.1", 22), "127.0.0.1");
    EXPECT_EQ(known_hosts_name("127.0.0.1", 2222), "[127.0.0.1]:2222");
    EXPECT_EQ(known_hosts_name("10.0.0.7", 1), "[10.0.0.7]:1");
}

namespace {

using test_keys::ecdsa256;
using test_keys::ed25519;
using test_keys::rsa;

// The port is not 22, so entries must use the bracketed form to match.
const std::string name = "[127.0.0.1]:2222";

// Builds one known_hosts line. The type is read from the blob, so the two always agree. The hosts
// text goes in unchanged at the front, which lets callers put a marker such as "@revoked " before
// the name.
std::string line(const std::string& hosts, const std::string& blob) {
    return hosts + " " + key_blob_type(blob) + " " + encode_base64(blob) + "\n";
}

}  // namespace

TEST(HostKey, VerdictsComeInTheirOrder) {
    const std::string offered = ed25519('k');
    struct Row {
        std::string file;
        HostKeyVerdict verdict;
        int line;  // of the entry named, 0 for none
    };
    const std::vector<Row> rows = {
        {"", HostKeyVerdict::unknown, 0},
        {line(name, offered), HostKeyVerdict::known, 1},
        {line("other", ed25519('o')) + line(name, offered), HostKeyVerdict::known, 2},
        {line(name, ed25519('o')), HostKeyVerdict::changed, 1},
        {line(name, ecdsa256('e')), HostKeyVerdict::changed, 1},  // another type
        {line(name, ed25519('o')) + line(name, offered), HostKeyVerdict::known, 2},
        // The changed report names a stored key of the offered type first.
        {line(name, ecdsa256('e')) + line(name, ed25519('o')), HostKeyVerdict::changed, 2},
        {line("@revoked " + name, offered), HostKeyVerdict::revoked, 1},
        {line(name, offered) + line("@revoked *", offered), HostKeyVerdict::revoked, 2},
        {line("@revoked " + name, ed25519('o')), HostKeyVerdict::unknown, 0},
        {line("@revoked other", offered), HostKeyVerdict::unknown, 0},
        {line("@revoked !" + name + ",*", offered), HostKeyVerdict::unknown, 0},
        {line("@cert-authority " + name, ed25519('o')), HostKeyVerdict::unknown, 0},
        {line("[127.0.0.1]:*", ed25519('o')), HostKeyVerdict::changed, 1},
        {line("!" + name + ",*", ed25519('o')), HostKeyVerdict::unknown, 0},
        {line(name, ed25519('o')).substr(0, 40), HostKeyVerdict::unknown, 0},  // torn
        {"|1|AAAAAA|BBBBBB ssh-ed25519 " + encode_base64(ed25519('o')), HostKeyVerdict::unknown,
         0},
    };
    for (const Row& row : rows) {
        // The torn row keeps 40 characters: 29 for the name, the type and their spaces, then 11 of
        // the key. Such a line must be passed over, as taking it for a stored key would report a
        // change that never happened.
        const auto entries = parse_known_hosts(row.file);
        const HostKeyCheck check = check_host_key(entries, name, offered);
        EXPECT_EQ(check.verdict, row.verdict) << row.file;
        EXPECT_EQ(check.entry ? check.entry->line : 0, row.line) << row.file;
    }
}

TEST(HostKey, StoredTypesGiveTheAlgorithmsToAskForInFileOrder) {
    // The entry for "other" and the two with markers add nothing. An RSA key stands for three
    // signature algorithms, since the same key can sign with each, and the SHA-2 ones come before
    // ssh-rsa. The second ed25519 key adds no duplicate.
    const auto entries = parse_known_hosts(
        line("other", ed25519('o')) + line(name, ecdsa256('e')) + line("*", rsa('r')) +
        line(name, ed25519('k')) + line(name, ed25519('l')) + line("@revoked " + name, rsa('s')) +
        line("@cert-authority " + name, ed25519('m')));
    const std::vector<std::string> expected = {"ecdsa-sha2-nistp256", "rsa-sha2-512",
                                               "rsa-sha2-256", "ssh-rsa", "ssh-ed25519"};
    EXPECT_EQ(stored_host_key_algorithms(entries, name), expected);
    const std::vector<std::string> everywhere = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
    // Only the "*" entry matches this host, so just the RSA names remain.
    EXPECT_EQ(stored_host_key_algorithms(entries, "example.org"), everywhere);
    EXPECT_TRUE(stored_host_key_algorithms(parse_known_hosts(""), name).empty());
}

TEST(HostKey, VerdictsAcrossFilesAreThoseOfOneFileNamingTheEntrysFile) {
    const std::string offered = ed25519('k');
    struct Row {
        std::vector<std::string> texts;  // of the files, in the order read
        HostKeyVerdict verdict;
        int file;  // index of the file named, -1 for none
        int line;
    };
    const std::vector<Row> rows = {
        {{"", "", ""}, HostKeyVerdict::unknown, -1, 0},
        {{"", "", line(name, offered)}, HostKeyVerdict::known, 2, 1},
        // Revoked in any file refuses, even after a match in an earlier one.
        {{line(name, offered), "", "#\n" + line("@revoked *", offered)},
         HostKeyVerdict::revoked, 2, 2},
        // A match anywhere beats a differing key anywhere.
        {{line(name, ed25519('o')), line(name, offered)}, HostKeyVerdict::known, 1, 1},
        {{line(name, offered), line(name, ed25519('o'))}, HostKeyVerdict::known, 0, 1},
        {{"", line(name, ed25519('o')), line(name, ed25519('p'))}, HostKeyVerdict::changed, 1, 1},
        // The changed report names a stored key of the offered type first.
        {{line(name, ecdsa256('e')), line(name, ed25519('o'))}, HostKeyVerdict::changed, 1, 1},
    };
    for (const Row& row : rows) {
        // Filled completely before the check, because the result points into this vector and
        // growing it could move the elements.
        std::vector<KnownHostsFile> files;
        for (const std::string& text : row.texts)
            files.push_back({"file" + std::to_string(files.size()), parse_known_hosts(text)});
        const HostKeyCheck check = check_host_key(files, name, offered);
        EXPECT_EQ(check.verdict, row.verdict) << row.texts.back();
        // Subtracting the start of the vector turns the pointer into an index. It is done only
        // when an entry was named.
        EXPECT_EQ(check.entry ? check.file - files.data() : -1, row.file) << row.texts.back();
        EXPECT_EQ(check.entry ? check.entry->line : 0, row.line) << row.texts.back();
    }
    // The algorithms follow the order of the files, so the RSA names from the first come before
    // the type stored in the second.
    EXPECT_EQ(stored_host_key_algorithms(
                  std::vector<KnownHostsFile>{{"a", parse_known_hosts(line(name, rsa('r')))},
                                              {"b", parse_known_hosts(line(name, offered))}},
                  name),
              (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-ed25519"}));
}
