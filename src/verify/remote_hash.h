// The server's side of -verify:1: a digest of the remote file made by the
// server itself (one read of the file there), with the check-file-handle
// extension where the server lists it, else with a hash command run over an
// SSH exec channel, sha256sum or else `shasum -a 256`. The remote name
// reaches the command on its standard input, never its command line, so no
// shell reads it as anything but one name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "verify/hash_algorithm.h"

struct RemoteHash {
    std::string hex;       // lower case; empty when the server gave none
    HashAlgorithm algorithm = HashAlgorithm::sha256;
    std::string source;    // how it was made: "check-file-handle", "sha256sum", ...
    std::string problem;   // when there is none: why, made safe for a terminal
    double seconds = 0;    // the time it took
};

// The algorithm to ask the check-file extension for, from what the server
// listed with it (a comma-separated list, or nothing): sha256, else sha1,
// else md5; nothing when the server did not list check-file or none of them.
std::optional<HashAlgorithm> check_file_choice(LIBSSH2_SFTP* sftp);
// The same from the extension's data as listed; pure, for tests.
std::optional<HashAlgorithm> check_file_choice_from(std::string_view data);

// The digest of the remote file `path`: with check-file-handle on a handle
// open for reading (`readable`, or one opened here on `path` when it is
// nullptr) when `check_file` names the algorithm, else a SHA-256 from a hash
// command, else from check-file-handle unlisted. The session blocks.
RemoteHash hash_on_server(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                          LIBSSH2_SFTP_HANDLE* readable, const std::string& path,
                          std::optional<HashAlgorithm> check_file);
