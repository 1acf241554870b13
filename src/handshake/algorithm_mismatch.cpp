/*
 * Works out in words why a server and this client find no common algorithm, by making the client's
 * choice again on the server's lists. algorithm_mismatch goes through key exchange, host key,
 * ciphers, MACs and compression and returns the message for the first kind without a match, or
 * nothing when no such kind is found. The texts tell outdated from unsupported names and, for
 * compression, can name the option to change. It compares lists and touches no session.
 */
#include "handshake/algorithm_mismatch.h"

#include <algorithm>
#include <string_view>

namespace {

// Names OpenSSH's client no longer offers, so that a server offering only
// these is called outdated rather than merely unsupported.
constexpr std::string_view outdated_names[] = {
    "diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1",
    "diffie-hellman-group-exchange-sha1",
    "ssh-rsa", "ssh-dss",
    "3des-cbc", "aes128-cbc", "aes192-cbc", "aes256-cbc", "rijndael-cbc@lysator.liu.se",
    "blowfish-cbc", "cast128-cbc", "arcfour", "arcfour128", "arcfour256",
    "hmac-md5", "hmac-md5-96", "hmac-sha1-96", "hmac-ripemd160", "hmac-ripemd160@openssh.com",
    "hmac-md5-etm@openssh.com", "hmac-md5-96-etm@openssh.com", "hmac-sha1-96-etm@openssh.com",
    "hmac-ripemd160-etm@openssh.com"};

// Names in the key exchange list that announce protocol extensions rather
// than name a method.
constexpr std::string_view marker_names[] = {"ext-info-s", "ext-info-c",
                                             "kex-strict-s-v00@openssh.com",
                                             "kex-strict-c-v00@openssh.com"};

// A hostile server may list thousands of names; a line shows this many.
constexpr std::size_t names_shown = 8;

bool contains(const NameList& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The first of ours that the server offers, as libssh2 picks it.
const std::string* agreed(const NameList& ours, const NameList& theirs) {
    // The pointer leads into ours, so ours must outlive it; a temporary list is good for a null
    // test only.
    const auto found = std::find_if(ours.begin(), ours.end(), [&](const std::string& name) {
        return contains(theirs, name);
    });
    return found == ours.end() ? nullptr : &*found;
}

bool outdated(const std::string& name) {
    return std::find(std::begin(outdated_names), std::end(outdated_names), name) !=
           std::end(outdated_names);
}

NameList without_markers(NameList names) {
    std::erase_if(names, [](const std::string& name) {
        return std::find(std::begin(marker_names), std::end(marker_names), name) !=
               std::end(marker_names);
    });
    return names;
}

std::string shown_names(const NameList& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < names_shown; ++i) {
        if (i > 0) text += ", ";
        text += names[i];
    }
    // Ten names give the first eight and " and 2 more".
    if (names.size() > names_shown)
        text += " and " + std::to_string(names.size() - names_shown) + " more";
    return text;
}

std::string no_match(const char* kind, const NameList& offered) {
    // Tested first because all_of is true for an empty list, which would then be called outdated.
    // A single name outside the outdated ones is enough for the "does not support" text.
    if (offered.empty()) return std::string("the server offers no ") + kind;
    if (std::all_of(offered.begin(), offered.end(), outdated))
        return std::string("the server offers only outdated ") + kind + " (" +
               shown_names(offered) + "); kestrix does not use them";
    return std::string("the server offers only ") + kind + " kestrix does not support (" +
           shown_names(offered) + ")";
}

std::string no_compression_match(bool compression, const NameList& offered) {
    if (compression)
        return "the server does not offer zlib compression (it offers " +
               shown_names(offered) + "); run without -compression";
    // Here compression was not asked for, and the server has no choice in common but does list
    // zlib, so turning compression on is the advice.
    if (contains(offered, "zlib") || contains(offered, "zlib@openssh.com"))
        return "the server offers only compressed connections (" + shown_names(offered) +
               "); run with -compression:6";
    return no_match("compression methods", offered);
}

// GCM ciphers carry their own integrity check: libssh2 then skips that
// direction's MAC negotiation.
bool needs_mac(const std::string& cipher) { return cipher.find("-gcm@") == std::string::npos; }

}  // namespace

std::optional<std::string> algorithm_mismatch(const ServerProposal& server, bool compression) {
    // Kept in a variable because cipher_cs and cipher_sc point into it and are read again for the
    // MAC tests.
    const NameList ciphers = cipher_preference();
    const NameList macs = mac_preference();
    // With the markers gone, a server that lists nothing else is reported as offering no key
    // exchange methods.
    const NameList kex = without_markers(server.kex);
    if (!agreed(kex_preference(), kex)) return no_match("key exchange methods", kex);
    if (!agreed(host_key_preference({}), server.host_key))
        return no_match("host key algorithms", server.host_key);
    const std::string* cipher_cs = agreed(ciphers, server.cipher_cs);
    if (!cipher_cs) return no_match("ciphers", server.cipher_cs);
    const std::string* cipher_sc = agreed(ciphers, server.cipher_sc);
    if (!cipher_sc) return no_match("ciphers", server.cipher_sc);
    if (needs_mac(*cipher_cs) && !agreed(macs, server.mac_cs))
        return no_match("MACs", server.mac_cs);
    if (needs_mac(*cipher_sc) && !agreed(macs, server.mac_sc))
        return no_match("MACs", server.mac_sc);
    const NameList ours = compression_preference(compression);
    if (!agreed(ours, server.compression_cs))
        return no_compression_match(compression, server.compression_cs);
    if (!agreed(ours, server.compression_sc))
        return no_compression_match(compression, server.compression_sc);
    return std::nullopt;
}
