/*
 * Decides whether a connection may go on, by comparing the server's host key with
 * ~/.ssh/known_hosts. verify_host_key loads the file into a library collection and looks the host
 * up: a match is accepted, a changed key is refused, and an unknown host is appended to the file
 * and accepted. Line numbers collected while reading go into the changed-key message, and the
 * state of the file's last newline guides the append. The session must have completed its
 * handshake, as the key and its hashes come from there.
 */
#include "session/host_key.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <unordered_map>

#include "platform/platform.h"

namespace {

// The mask selects the key type in library lookups and new entries; the name appears in messages.
struct KeyKind {
    int knownhost_mask;
    const char* name;
};

KeyKind key_kind(int hostkey_type) {
    switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return {LIBSSH2_KNOWNHOST_KEY_SSHRSA, "ssh-rsa"};
    case LIBSSH2_HOSTKEY_TYPE_DSS: return {LIBSSH2_KNOWNHOST_KEY_SSHDSS, "ssh-dss"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return {LIBSSH2_KNOWNHOST_KEY_ECDSA_256, "ecdsa-sha2-nistp256"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return {LIBSSH2_KNOWNHOST_KEY_ECDSA_384, "ecdsa-sha2-nistp384"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return {LIBSSH2_KNOWNHOST_KEY_ECDSA_521, "ecdsa-sha2-nistp521"};
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return {LIBSSH2_KNOWNHOST_KEY_ED25519, "ssh-ed25519"};
    default: return {LIBSSH2_KNOWNHOST_KEY_UNKNOWN, "unknown"};
    }
}

struct KnownHostsDeleter {
    void operator()(LIBSSH2_KNOWNHOSTS* hosts) const { libssh2_knownhost_free(hosts); }
};
using KnownHosts = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsDeleter>;

// What was read from the file: the entries with the line each came from.
struct KnownHostsFile {
    std::string path;
    // Keyed by the library's own handle for an entry, so that an entry returned later by a lookup
    // can be traced back to its line.
    std::unordered_map<void*, int> line_of_entry;
    // Starts as true so that a missing or empty file gets no blank line before its first entry.
    bool ends_with_newline = true;
};

// Feeds the file to the library one line at a time, so that a line it cannot
// parse (markers, newer key types) costs only that line.
void read_known_hosts(LIBSSH2_KNOWNHOSTS* hosts, KnownHostsFile& file) {
    // A file that cannot be opened makes the first getline fail, which leaves the collection
    // empty, as for a file without entries.
    std::ifstream in(file.path, std::ios::binary);
    std::string line;
    libssh2_knownhost* last = nullptr;
    for (int number = 1; std::getline(in, line); ++number) {
        // getline reaches the end of the file only when the line has no newline. "a\nb" therefore
        // leaves false; for "a\nb\n" the next getline fails before this assignment, and true
        // stays.
        file.ends_with_newline = !in.eof();
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // Skipped lines still advance the number, so the numbers agree with those an editor shows.
        if (line.empty() ||
            libssh2_knownhost_readline(hosts, line.c_str(), line.size(),
                                       LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
            continue;
        libssh2_knownhost* next = nullptr;
        // One line can add several entries, one for each comma-separated host name. The walk
        // resumes after the last entry seen, or at the first if there was none, and gives all the
        // new ones this line's number.
        while (libssh2_knownhost_get(hosts, &next, last) == 0) {
            file.line_of_entry[next->node] = number;
            last = next;
        }
    }
}

// Adds the key to the collection, has the library format that entry as a line, and appends the
// line to the file. Earlier lines are left untouched, including those the library could not parse.
bool append_known_host(LIBSSH2_KNOWNHOSTS* hosts, const KnownHostsFile& file,
                       const std::string& name, const char* key, std::size_t key_length,
                       int key_mask) {
    libssh2_knownhost* entry = nullptr;
    if (libssh2_knownhost_addc(hosts, name.c_str(), nullptr, key, key_length, nullptr, 0,
                               LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW |
                                   key_mask,
                               &entry) != 0)
        return false;
    // The library writes into this fixed space; a line that does not fit is an error, and the file
    // is not touched.
    std::string line(16384, '\0');
    std::size_t length = 0;
    if (libssh2_knownhost_writeline(hosts, entry, line.data(), line.size(), &length,
                                    LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
        return false;
    line.resize(length);
    const std::string folder = file.path.substr(0, file.path.rfind('/'));
    if (!platform::make_private_directory(folder)) return false;
    std::FILE* out = platform::open_private_for_append(file.path);
    if (!out) return false;
    // Otherwise the new entry would run on from the unfinished last line and spoil both.
    if (!file.ends_with_newline) std::fputc('\n', out);
    std::fputs(line.c_str(), out);
    if (line.empty() || line.back() != '\n') std::fputc('\n', out);
    // Buffered text may be written out only on closing, so a full disk can show up here.
    return std::fclose(out) == 0;
}

std::string offered_fingerprint(LIBSSH2_SESSION* session) {
    const char* digest = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (!digest) return "(no SHA-256 available)";
    return sha256_fingerprint_text(reinterpret_cast<const unsigned char*>(digest));
}

void report_changed_key(const std::string& name, const Settings& settings, const char* key_name,
                        const std::string& fingerprint, const KnownHostsFile& file,
                        const libssh2_knownhost* stored) {
    // With no stored entry, or one without a known line, the message names the file alone;
    // otherwise it reads path:line.
    const auto line = stored ? file.line_of_entry.find(stored->node) : file.line_of_entry.end();
    std::fprintf(stderr,
                 "Host key verification failed: the host key of %s (port %d) has changed.\n"
                 "The server offered %s key %s, which does not match the key stored in %s",
                 settings.host.c_str(), static_cast<int>(settings.port), key_name,
                 fingerprint.c_str(), file.path.c_str());
    if (line != file.line_of_entry.end()) std::fprintf(stderr, ":%d", line->second);
    std::fprintf(stderr,
                 ".\nSomeone may be impersonating the server, or its key was replaced. "
                 "Nothing was sent.\nIf the new key is right, remove the old one with: "
                 "ssh-keygen -R '%s'\n",
                 name.c_str());
}

// A stored key of another type for this host counts as a changed key too.
int check_known_hosts(LIBSSH2_KNOWNHOSTS* hosts, const std::string& name, const char* key,
                      std::size_t key_length, int key_mask, libssh2_knownhost** stored) {
    // The port is already part of the name, so no other port's entry applies.
    const int plain_raw = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW;
    // This first lookup considers the offered key type; -1 tells the library that no separate port
    // is given.
    const int verdict = libssh2_knownhost_checkp(hosts, name.c_str(), -1, key, key_length,
                                                 plain_raw | key_mask, stored);
    if (verdict != LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) return verdict;
    // Without a type in the mask, entries of any type count. If only an ssh-rsa key is stored and
    // the server offers ssh-ed25519, the first lookup finds nothing and this one reports a
    // mismatch.
    return libssh2_knownhost_checkp(hosts, name.c_str(), -1, key, key_length, plain_raw, stored);
}

// Trust on first use: the key is appended and the user told so.
void record_new_host(LIBSSH2_KNOWNHOSTS* hosts, const KnownHostsFile& file, bool have_home,
                     const std::string& name, const char* key, std::size_t key_length,
                     const KeyKind& kind, const std::string& fingerprint) {
    // Without a home folder nothing is written. A failed append only changes the message;
    // verify_host_key accepts the host in both cases.
    if (have_home &&
        append_known_host(hosts, file, name, key, key_length, kind.knownhost_mask)) {
        std::fprintf(stderr, "Permanently added '%s' (%s %s) to %s\n", name.c_str(), kind.name,
                     fingerprint.c_str(), file.path.c_str());
        return;
    }
    std::fprintf(stderr, "Could not record the host key of '%s' (%s %s) in %s\n", name.c_str(),
                 kind.name, fingerprint.c_str(),
                 have_home ? file.path.c_str() : "~/.ssh/known_hosts: no home folder is set");
}

}  // namespace

void print_fingerprint(LIBSSH2_SESSION* session) {
    const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA1);
    std::fputs("Fingerprint: ", stderr);
    // A SHA-1 digest has 20 bytes; when the library has none, the label is printed with nothing
    // after it.
    for (int i = 0; hash && i < 20; ++i)
        std::fprintf(stderr, "%02X ", static_cast<unsigned char>(hash[i]));
    std::fputs("\n", stderr);
}

// The form OpenSSH uses in the file: port 22 gives the bare host, port 2222 gives "[host]:2222".
// Lookup, new entry and the ssh-keygen hint all share this name.
std::string known_hosts_name(const std::string& host, int port) {
    if (port == 22) return host;
    return "[" + host + "]:" + std::to_string(port);
}

// Base64 without the closing "=", as OpenSSH prints it. The digest must hold 32 bytes: their 256
// bits make 42 characters of 6 bits, with 4 bits left for a 43rd.
std::string sha256_fingerprint_text(const unsigned char* digest) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text = "SHA256:";
    std::uint32_t bits = 0;
    int count = 0;
    for (int i = 0; i < 32; ++i) {
        // At most 4 bits wait from earlier bytes, so only the low 12 matter here; older ones may
        // shift out of the top.
        bits = (bits << 8) | digest[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            text += alphabet[(bits >> count) & 63];
        }
    }
    // The 4 remaining bits are moved up by 2, filling the last group with zeros.
    if (count > 0) text += alphabet[(bits << (6 - count)) & 63];
    return text;
}

bool verify_host_key(LIBSSH2_SESSION* session, const Settings& settings) {
    std::size_t key_length = 0;
    int key_type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    const char* key = libssh2_session_hostkey(session, &key_length, &key_type);
    // Frees the collection on every return path; entries found in it, such as stored, are valid
    // only until then.
    KnownHosts hosts(libssh2_knownhost_init(session));
    if (!key || !hosts) {
        std::fputs("Host key verification failed: the server's key is not available.\n", stderr);
        return false;
    }
    const KeyKind kind = key_kind(key_type);
    const std::string name = known_hosts_name(settings.host, settings.port);
    const std::string home = platform::home_folder();
    KnownHostsFile file;
    // Without a home folder this path is neither read nor written, and the lookup runs on an empty
    // collection.
    file.path = (home.empty() ? std::string(".") : home) + "/.ssh/known_hosts";
    if (!home.empty()) read_known_hosts(hosts.get(), file);

    libssh2_knownhost* stored = nullptr;
    const int verdict =
        check_known_hosts(hosts.get(), name, key, key_length, kind.knownhost_mask, &stored);
    if (verdict == LIBSSH2_KNOWNHOST_CHECK_MATCH) return true;
    if (verdict == LIBSSH2_KNOWNHOST_CHECK_FAILURE) {
        std::fputs("Host key verification failed: the known hosts could not be checked.\n", stderr);
        return false;
    }
    const std::string fingerprint = offered_fingerprint(session);
    if (verdict == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
        report_changed_key(name, settings, kind.name, fingerprint, file, stored);
        return false;
    }
    // Only "not found" is left at this point, so the host is new.
    record_new_host(hosts.get(), file, !home.empty(), name, key, key_length, kind, fingerprint);
    return true;
}
