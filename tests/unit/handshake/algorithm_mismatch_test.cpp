/*
 * Checks algorithm_mismatch, which compares a server's proposal with what kestrix can use and
 * returns a sentence about the first kind of algorithm without a match, or nothing. Each row
 * starts from the same modern proposal, changes some of its lists and passes it on with the
 * compression setting. Since the untouched proposal gives no reason, the expected sentence can be
 * traced to the row's change.
 */
#include <gtest/gtest.h>

#include <functional>

#include "handshake/algorithm_mismatch.h"

namespace {

// What OpenSSH 9's server offers by default, trimmed.
ServerProposal modern_server() {
    // This proposal must match in every kind, with and without compression, because two rows pass
    // it unchanged and expect no reason. Otherwise a mismatch here could hide the one a row sets
    // up.
    ServerProposal p;
    p.kex = {"sntrup761x25519-sha512@openssh.com", "curve25519-sha256", "kex-strict-s-v00@openssh.com"};
    p.host_key = {"rsa-sha2-512", "ssh-ed25519"};
    p.cipher_cs = p.cipher_sc = {"chacha20-poly1305@openssh.com", "aes128-ctr"};
    p.mac_cs = p.mac_sc = {"umac-64-etm@openssh.com", "hmac-sha2-256-etm@openssh.com"};
    p.compression_cs = p.compression_sc = {"none", "zlib@openssh.com"};
    return p;
}

// One row: a change to the proposal, the compression setting of the run and the complete sentence
// expected.
struct Case {
    const char* what;
    std::function<void(ServerProposal&)> change;
    bool compression;
    const char* expected;  // nullptr: every type has a match
};

TEST(AlgorithmMismatch, NamesTheFirstTypeWithoutAMatchAndWhatTheServerOffered) {
    // The wording depends on the whole list: it says outdated when every name is a known old one,
    // and not supported as soon as another kind is among them. That is why ssh-rsa alone is
    // outdated, but ssh-rsa beside a certificate type is not. A mismatch in one direction is
    // enough for a reason, and key exchange is judged before host keys.
    const Case cases[] = {
        {"modern server", [](ServerProposal&) {}, false, nullptr},
        {"outdated ciphers", [](ServerProposal& p) { p.cipher_cs = p.cipher_sc = {"3des-cbc"}; },
         false, "the server offers only outdated ciphers (3des-cbc); kestrix does not use them"},
        {"one direction suffices",
         [](ServerProposal& p) { p.cipher_sc = {"aes128-cbc", "blowfish-cbc"}; }, false,
         "the server offers only outdated ciphers (aes128-cbc, blowfish-cbc); kestrix does not "
         "use them"},
        {"outdated key exchange",
         [](ServerProposal& p) { p.kex = {"diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1"}; },
         false,
         "the server offers only outdated key exchange methods (diffie-hellman-group14-sha1, "
         "diffie-hellman-group1-sha1); kestrix does not use them"},
        {"extension markers are not methods",
         [](ServerProposal& p) {
             // The ext-info and kex-strict names signal protocol extensions and cannot be chosen
             // as a method. Of these five names only diffie-hellman-group14-sha1 is left to judge
             // and to show in the message.
             p.kex = {"ext-info-s", "diffie-hellman-group14-sha1", "kex-strict-s-v00@openssh.com",
                      "ext-info-c", "kex-strict-c-v00@openssh.com"};
         },
         false,
         "the server offers only outdated key exchange methods (diffie-hellman-group14-sha1); "
         "kestrix does not use them"},
        {"key exchange is told before host keys",
         [](ServerProposal& p) { p.kex = {"diffie-hellman-group1-sha1"}; p.host_key = {"ssh-rsa"}; },
         false,
         "the server offers only outdated key exchange methods (diffie-hellman-group1-sha1); "
         "kestrix does not use them"},
        {"ssh-rsa signatures only", [](ServerProposal& p) { p.host_key = {"ssh-rsa"}; }, false,
         "the server offers only outdated host key algorithms (ssh-rsa); kestrix does not use them"},
        {"certificates only",
         [](ServerProposal& p) { p.host_key = {"ssh-ed25519-cert-v01@openssh.com", "ssh-rsa"}; },
         false,
         "the server offers only host key algorithms kestrix does not support "
         "(ssh-ed25519-cert-v01@openssh.com, ssh-rsa)"},
        {"outdated MACs", [](ServerProposal& p) { p.mac_cs = {"hmac-md5", "hmac-sha1-96"}; }, false,
         "the server offers only outdated MACs (hmac-md5, hmac-sha1-96); kestrix does not use them"},
        {"GCM needs no MAC",
         [](ServerProposal& p) {
             // AES-GCM authenticates its own data, so the MAC lists are not judged even though
             // they hold only hmac-md5.
             p.cipher_cs = p.cipher_sc = {"aes256-gcm@openssh.com"};
             p.mac_cs = p.mac_sc = {"hmac-md5"};
         },
         false, nullptr},
        {"chacha20 still needs a MAC in libssh2",
         [](ServerProposal& p) {
             // This cipher authenticates its data too, yet here the MAC lists still count, so an
             // unsupported MAC is reported.
             p.cipher_cs = p.cipher_sc = {"chacha20-poly1305@openssh.com"};
             p.mac_cs = p.mac_sc = {"umac-128-etm@openssh.com"};
         },
         false, "the server offers only MACs kestrix does not support (umac-128-etm@openssh.com)"},
        {"empty list", [](ServerProposal& p) { p.host_key.clear(); }, false,
         "the server offers no host key algorithms"},
        {"long lists are cut",
         [](ServerProposal& p) {
             // Ten names are offered and the message shows the first eight, which leaves 2 for its
             // closing count. Only this direction is changed.
             p.cipher_cs = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10"};
         },
         false,
         "the server offers only ciphers kestrix does not support (a1, a2, a3, a4, a5, a6, a7, "
         "a8 and 2 more)"},
        {"compression asked, server has only the delayed kind", [](ServerProposal&) {}, true,
         nullptr},
        {"compression asked, server has none",
         [](ServerProposal& p) { p.compression_sc = {"none"}; }, true,
         "the server does not offer zlib compression (it offers none); run without "
         "-compression"},
        {"compression asked and offered",
         [](ServerProposal& p) { p.compression_sc = {"zlib"}; p.compression_cs = {"none", "zlib"}; },
         true, nullptr},
        {"server insists on zlib",
         [](ServerProposal& p) { p.compression_cs = p.compression_sc = {"zlib"}; }, false,
         "the server offers only compressed connections (zlib); run with -compression:6"},
        {"server insists on the delayed kind",
         [](ServerProposal& p) { p.compression_sc = {"zlib@openssh.com"}; }, false,
         "the server offers only compressed connections (zlib@openssh.com); run with "
         "-compression:6"},
        {"server insists on something else",
         [](ServerProposal& p) { p.compression_sc = {"lz4"}; }, false,
         "the server offers only compression methods kestrix does not support (lz4)"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each row keeps one row's changes out of the next.
        ServerProposal proposal = modern_server();
        c.change(proposal);
        const auto reason = algorithm_mismatch(proposal, c.compression);
        // If a reason is expected but missing, value_or supplies a text that no row expects, so
        // the check fails with a readable message. In the other branch the reason is dereferenced
        // only for a failure message, when it is known to exist.
        if (c.expected)
            EXPECT_EQ(reason.value_or("(none)"), c.expected) << c.what;
        else
            EXPECT_FALSE(reason) << c.what << ": " << *reason;
    }
}

}  // namespace
