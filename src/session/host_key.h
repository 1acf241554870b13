// The server's host key: its fingerprint line and the known-hosts check.
#pragma once

#include <cstdint>
#include <string>

#include <libssh2.h>

#include "cli/settings.h"

// "Fingerprint: " and the SHA-1 of the host key as "%02X " groups, on stderr.
void print_fingerprint(LIBSSH2_SESSION* session);

// The name known_hosts files use: "host" on port 22, "[host]:port" otherwise.
std::string known_hosts_name(const std::string& host, int port);

// "SHA256:" and the unpadded base64 of a 32-byte digest, as OpenSSH shows it.
std::string sha256_fingerprint_text(const unsigned char* digest);

// Checks the host key against ~/.ssh/known_hosts, adding it on first contact.
// False when a stored key for this host differs: the connection must not be used.
bool verify_host_key(LIBSSH2_SESSION* session, const Settings& settings);
