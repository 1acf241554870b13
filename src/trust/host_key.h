// The server's host key: its fingerprint line and the known-hosts check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <libssh2.h>

#include "cli/settings.h"
#include "trust/known_hosts.h"

// "Fingerprint: " and the SHA-1 of the host key as "%02X " groups, on stderr;
// a progress line.
void print_fingerprint(LIBSSH2_SESSION* session);

// The name known_hosts files use: "host" on port 22, "[host]:port" otherwise.
std::string known_hosts_name(const std::string& host, int port);

// One known_hosts file as read once per run, before the handshake.
struct KnownHostsFile {
    std::string path;  // empty when no home folder is known
    std::vector<KnownHostsEntry> entries;
};

// The files OpenSSH's client reads by default, in its order: first
// ~/.ssh/known_hosts, the only one written to, then those the platform names
// (~/.ssh/known_hosts2 and the system-wide files). Missing files read as empty.
std::vector<KnownHostsFile> read_known_hosts_files();

// The host key algorithms of the key types stored for this host, in the
// files' order: the ones to ask the server for first.
std::vector<std::string> stored_host_key_algorithms(const std::vector<KnownHostsEntry>& entries,
                                                    const std::string& name);
std::vector<std::string> stored_host_key_algorithms(const std::vector<KnownHostsFile>& files,
                                                    const std::string& name);

enum class HostKeyVerdict { revoked, known, changed, unknown };

struct HostKeyCheck {
    HostKeyVerdict verdict;
    const KnownHostsEntry* entry;  // the revoked, matching or differing entry
    const KnownHostsFile* file = nullptr;  // the entry's, when checked across files
};

// In this order: the offered key is revoked for this host; it is stored for
// it; other keys are stored for it; the host is not known.
HostKeyCheck check_host_key(const std::vector<KnownHostsEntry>& entries, const std::string& name,
                            std::string_view offered_blob);
// The same across files, as if they were one: revoked in any file refuses,
// stored in any file is known.
HostKeyCheck check_host_key(const std::vector<KnownHostsFile>& files, const std::string& name,
                            std::string_view offered_blob);

// Checks the host key against the files read before the handshake, adding it
// to the first on first contact. False when the key is revoked, a stored key
// for this host differs, or the host is unknown under -hostkey:strict: the
// connection must not be used.
bool verify_host_key(LIBSSH2_SESSION* session, const Settings& settings,
                     const std::vector<KnownHostsFile>& files);

// The key blob the server showed in the handshake; empty before there is one.
std::string shown_host_key(LIBSSH2_SESSION* session);

// A further connection to the host (number `connection`, the first being 1)
// must show exactly the key the first showed, which verify_host_key checked.
// False after saying which keys differ: another host may be answering.
bool verify_same_host_key(LIBSSH2_SESSION* session, std::string_view first_key, int connection,
                          const Settings& settings);
