/*
 * Compares the key a server showed with the entries of the known_hosts files and accepts it,
 * records it or refuses it with a report. read_known_hosts_files builds the list the rest works
 * on, with the user's own file at its front; from it come both the key algorithms stored for a
 * name and the verdict that verify_host_key acts on. Lookups expect the name in the form
 * known_hosts_name gives. A verdict points into the list it was drawn from, so that list must
 * outlive it. A further connection is compared with the first one's key bytes instead of the
 * files.
 */
#include "trust/host_key.h"

#include <algorithm>
#include <cstdio>

#include "messages/fingerprint.h"
#include "messages/progress_lines.h"
#include "platform/platform.h"

namespace {

// The marker must be equal, so a revoked line never counts as a stored key and an ordinary line
// never revokes one.
bool applies_to(const KnownHostsEntry& entry, const std::string& name, HostMarker marker) {
    return entry.valid && entry.marker == marker && host_field_matches(entry.hosts, name);
}

// Keeps the order of first appearance and drops repeats: entries of type ssh-ed25519, ssh-rsa and
// ssh-ed25519 again give ssh-ed25519, rsa-sha2-512, rsa-sha2-256, ssh-rsa.
void append_algorithms_of(const std::string& key_type, std::vector<std::string>& algorithms) {
    // An RSA key signs with any of these; the server picks from the front.
    const std::vector<std::string> rsa = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
    // A vector even for one name, so that both arms of the choice below have one type and the loop
    // can run over either.
    const std::vector<std::string> own = {key_type};
    for (const std::string& algorithm : key_type == "ssh-rsa" ? rsa : own)
        if (std::find(algorithms.begin(), algorithms.end(), algorithm) == algorithms.end())
            algorithms.push_back(algorithm);
}

// A missing or unreadable file reads as empty, as it does for OpenSSH.
std::string read_whole_file(const std::string& path) {
    std::string text;
    const int fd = platform::open_local_for_reading(path.c_str());
    if (fd < 0) return text;
    char buffer[16384];
    long got = 0;
    // Zero at the end of the file and a negative count on an error both end the loop; the text
    // read so far is kept.
    while ((got = platform::read_local(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    platform::close_local(fd);
    return text;
}

// Across files a match beats a differing key, and a differing key of the
// offered type one of another type; the earlier file wins a tie.
int rank(const HostKeyCheck& check, const std::string& offered_type) {
    if (check.verdict == HostKeyVerdict::known) return 3;
    // An unknown verdict carries no entry, so it has to leave here before the next line follows
    // the pointer. A revoked one is not ranked at all: check_host_key returns it first.
    if (check.verdict != HostKeyVerdict::changed) return 0;
    return check.entry->key_type == offered_type ? 2 : 1;
}

std::string offered_fingerprint(LIBSSH2_SESSION* session) {
    const std::string fingerprint = host_key_fingerprint(session);
    return fingerprint.empty() ? "(no SHA-256 available)" : fingerprint;
}

void report_revoked_key(const Settings& settings, const std::string& key_type,
                        const std::string& fingerprint, const KnownHostsFile& file,
                        const KnownHostsEntry& entry) {
    std::fprintf(stderr,
                 "Host key verification failed: the host key of %s (port %d), %s %s, "
                 "is marked as revoked in %s:%d.\nNothing was sent.\n",
                 settings.host.c_str(), static_cast<int>(settings.port), key_type.c_str(),
                 fingerprint.c_str(), file.path.c_str(), entry.line);
}

// The removal command takes `name`, not the bare host, because the stored line is found under that
// form: on port 2222 it reads '[host]:2222'. The quotes keep a shell from expanding the brackets.
void report_changed_key(const std::string& name, const Settings& settings,
                        const std::string& key_type, const std::string& fingerprint,
                        const KnownHostsFile& file, const KnownHostsEntry& stored) {
    std::fprintf(stderr,
                 "Host key verification failed: the host key of %s (port %d) has changed.\n"
                 "The server offered %s key %s, which does not match the key stored in %s:%d"
                 ".\nSomeone may be impersonating the server, or its key was replaced. "
                 "Nothing was sent.\nIf the new key is right, remove the old one with: "
                 "ssh-keygen -R '%s'\n",
                 settings.host.c_str(), static_cast<int>(settings.port), key_type.c_str(),
                 fingerprint.c_str(), file.path.c_str(), stored.line, name.c_str());
}

// One line, appended in one write; on failure the file keeps its old length.
bool append_known_host(const KnownHostsFile& file, const std::string& name,
                       const std::string& key_type, std::string_view key) {
    // The path up to its last separator, so /home/u/.ssh/known_hosts gives /home/u/.ssh. The
    // folder has to be there before the file can be created in it.
    const std::string folder =
        file.path.substr(0, file.path.find_last_of(platform::local_folder_ends));
    if (!platform::make_private_directory(folder)) return false;
    return platform::append_to_private_file(file.path,
                                            name + " " + key_type + " " + encode_base64(key) +
                                                "\n");
}

// -hostkey:strict: only a key already in the files is trusted. The line to
// add is shown whole, so that a user who has checked the fingerprint can.
void report_unknown_host(const KnownHostsFile& file, const std::string& name,
                         const Settings& settings, const std::string& key_type,
                         std::string_view key, const std::string& fingerprint) {
    std::fprintf(stderr,
                 "Host key verification failed: %s (port %d) is not a known host, and "
                 "-hostkey:strict trusts only known ones.\n"
                 "The server offered %s key %s. Nothing was sent.\n"
                 "If that fingerprint is the server's, add this line to %s (or run once with "
                 "-hostkey:new):\n%s %s %s\n",
                 settings.host.c_str(), static_cast<int>(settings.port), key_type.c_str(),
                 fingerprint.c_str(),
                 file.path.empty() ? "~/.ssh/known_hosts" : file.path.c_str(), name.c_str(),
                 key_type.c_str(), encode_base64(key).c_str());
}

// Trust on first use: the key is appended and the user told so.
void record_new_host(const KnownHostsFile& file, const std::string& name,
                     const std::string& key_type, std::string_view key,
                     const std::string& fingerprint) {
    // An empty path means there is no home folder; it is tested first, so that no append is tried
    // without a file.
    if (!file.path.empty() && append_known_host(file, name, key_type, key)) {
        std::fprintf(stderr, "Permanently added '%s' (%s %s) to %s\n", name.c_str(),
                     key_type.c_str(), fingerprint.c_str(), file.path.c_str());
        return;
    }
    // Failing to record is only reported: verify_host_key accepts the key either way, and with no
    // line stored the host is unknown again next time.
    std::fprintf(stderr, "Could not record the host key of '%s' (%s %s) in %s\n", name.c_str(),
                 key_type.c_str(), fingerprint.c_str(),
                 file.path.empty() ? "~/.ssh/known_hosts: no home folder is set"
                                   : file.path.c_str());
}

}  // namespace

// Prints the 20 bytes of the SHA-1 hash in hex. When the session has no hash, the label is still
// printed, with nothing after it.
void print_fingerprint(LIBSSH2_SESSION* session) {
    const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA1);
    std::string line = "Fingerprint: ";
    // Two hex digits, a space and the terminating null.
    char group[4];
    for (int i = 0; hash && i < 20; ++i) {
        // Where char is signed, a byte such as AB would widen to FFFFFFAB without the cast, and
        // the buffer would cut that to FFF.
        std::snprintf(group, sizeof group, "%02X ", static_cast<unsigned char>(hash[i]));
        line += group;
    }
    line += '\n';
    progress_line(stderr, line.c_str());
}

// The form OpenSSH uses, so both programs find each other's lines: example.com on port 22 stays as
// it is, on port 2222 it becomes [example.com]:2222.
std::string known_hosts_name(const std::string& host, int port) {
    if (port == 22) return host;
    return "[" + host + "]:" + std::to_string(port);
}

std::vector<KnownHostsFile> read_known_hosts_files() {
    const std::string home = platform::home_folder();
    std::vector<std::string> paths = platform::more_known_hosts_files(home);
    // The user's file goes in front even without a home folder, then as an empty path:
    // verify_host_key takes files.front() as the file to record in, so the list must never be
    // empty.
    paths.insert(paths.begin(),
                 home.empty() ? std::string() : platform::in_home(home, ".ssh/known_hosts"));
    std::vector<KnownHostsFile> files(paths.size());
    std::transform(paths.begin(), paths.end(), files.begin(), [](const std::string& path) {
        return KnownHostsFile{path, path.empty() ? std::vector<KnownHostsEntry>()
                                                 : parse_known_hosts(read_whole_file(path))};
    });
    return files;
}

// Only unmarked lines that name the host count, in file order. The result is empty for a host with
// no such line.
std::vector<std::string> stored_host_key_algorithms(const std::vector<KnownHostsEntry>& entries,
                                                    const std::string& name) {
    std::vector<std::string> algorithms;
    for (const KnownHostsEntry& entry : entries)
        if (applies_to(entry, name, HostMarker::none))
            append_algorithms_of(entry.key_type, algorithms);
    return algorithms;
}

std::vector<std::string> stored_host_key_algorithms(const std::vector<KnownHostsFile>& files,
                                                    const std::string& name) {
    // Joining the entries first lets repeats be dropped across files as well. A temporary copy
    // will do here, since the result holds strings of its own and no pointers to entries.
    std::vector<KnownHostsEntry> entries;
    for (const KnownHostsFile& file : files)
        entries.insert(entries.end(), file.entries.begin(), file.entries.end());
    return stored_host_key_algorithms(entries, name);
}

HostKeyCheck check_host_key(const std::vector<KnownHostsEntry>& entries, const std::string& name,
                            std::string_view offered_blob) {
    // A pass of its own over all entries, so that a revoked line wins even when an ordinary line
    // with the same key stands above it.
    const auto revoked = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
        return applies_to(entry, name, HostMarker::revoked) && entry.key_blob == offered_blob;
    });
    if (revoked != entries.end()) return {HostKeyVerdict::revoked, &*revoked};
    const std::string offered_type = key_blob_type(offered_blob);
    const KnownHostsEntry* differing = nullptr;
    // A differing key does not end the search, since a host may have several keys: with an ssh-rsa
    // line above a matching ssh-ed25519 line, the first is only remembered and the second gives
    // known.
    for (const KnownHostsEntry& entry : entries) {
        if (!applies_to(entry, name, HostMarker::none)) continue;
        if (entry.key_blob == offered_blob) return {HostKeyVerdict::known, &entry};
        // The report names a stored key of the offered type when there is one.
        if (!differing || (differing->key_type != offered_type && entry.key_type == offered_type))
            differing = &entry;
    }
    // Reached only when no unmarked line for this name holds the offered key; unknown then means
    // that no such line exists at all.
    if (differing) return {HostKeyVerdict::changed, differing};
    return {HostKeyVerdict::unknown, nullptr};
}

HostKeyCheck check_host_key(const std::vector<KnownHostsFile>& files, const std::string& name,
                            std::string_view offered_blob) {
    const std::string offered_type = key_blob_type(offered_blob);
    HostKeyCheck best{HostKeyVerdict::unknown, nullptr};
    // Goes on after a match, because a later file may still revoke the same key.
    for (const KnownHostsFile& file : files) {
        HostKeyCheck check = check_host_key(file.entries, name, offered_blob);
        // The check of one file's entries cannot tell which file they came from; the reports need
        // it for the path.
        check.file = &file;
        if (check.verdict == HostKeyVerdict::revoked) return check;
        // Strictly greater, so the earlier file keeps a tie. Unknown ranks 0 and never replaces
        // the starting value, so an unknown result names no file.
        if (rank(check, offered_type) > rank(best, offered_type)) best = check;
    }
    return best;
}

bool verify_host_key(LIBSSH2_SESSION* session, const Settings& settings,
                     const std::vector<KnownHostsFile>& files) {
    std::size_t key_length = 0;
    int key_type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    const char* key = libssh2_session_hostkey(session, &key_length, &key_type);
    // A view of the session's own bytes, not a copy, and empty when there is no key.
    const std::string_view blob = key ? std::string_view(key, key_length) : std::string_view();
    const std::string type_name = key_blob_type(blob);
    // Without a type name the key can be neither looked up nor written as a line, so this ends
    // before any comparison.
    if (type_name.empty()) {
        std::fputs("Host key verification failed: the server's key is not available.\n", stderr);
        return false;
    }
    const std::string name = known_hosts_name(settings.host, settings.port);
    const HostKeyCheck check = check_host_key(files, name, blob);
    if (check.verdict == HostKeyVerdict::known) return true;
    const std::string fingerprint = offered_fingerprint(session);
    // Known has already returned, which leaves unknown for the default case. Revoked and changed
    // both come with their file and entry set, so following the pointers is sound.
    switch (check.verdict) {
    case HostKeyVerdict::revoked:
        report_revoked_key(settings, type_name, fingerprint, *check.file, *check.entry);
        return false;
    case HostKeyVerdict::changed:
        report_changed_key(name, settings, type_name, fingerprint, *check.file, *check.entry);
        return false;
    default:
        // Strict returns before record_new_host, so the file stays untouched; any other policy
        // records the key and goes on.
        if (settings.hostkey == HostKeyPolicy::strict) {
            report_unknown_host(files.front(), name, settings, type_name, blob, fingerprint);
            return false;
        }
        record_new_host(files.front(), name, type_name, blob, fingerprint);
        return true;
    }
}

// Returns a copy of the key bytes, which can be kept for comparison after the session is gone.
// Empty when the session has no key.
std::string shown_host_key(LIBSSH2_SESSION* session) {
    std::size_t key_length = 0;
    int key_type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    const char* key = libssh2_session_hostkey(session, &key_length, &key_type);
    return key ? std::string(key, key_length) : std::string();
}

bool verify_same_host_key(LIBSSH2_SESSION* session, std::string_view first_key, int connection,
                          const Settings& settings) {
    const std::string shown = shown_host_key(session);
    // The test for empty matters: without it, two connections that both showed no key would count
    // as equal.
    if (!shown.empty() && shown == first_key) return true;
    const std::string type_name = key_blob_type(shown);
    std::fprintf(stderr,
                 "Host key verification failed: connection %d to %s (port %d) showed %s key "
                 "%s, not the first connection's %s. Someone may be intercepting the "
                 "connections. Nothing was copied.\n",
                 connection, settings.host.c_str(), static_cast<int>(settings.port),
                 type_name.empty() ? "an unknown" : type_name.c_str(),
                 shown.empty() ? "(none)" : sha256_fingerprint(shown).c_str(),
                 sha256_fingerprint(first_key).c_str());
    return false;
}
