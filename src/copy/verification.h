// -verify:1 in a copy: the local side's digests as the bytes pass, and after
// the last byte the comparison with the server's digest of the remote file,
// before the partial file takes the target's place.
#pragma once

#include <cstdint>
#include <string>

#include <libssh2_sftp.h>

#include "cli/settings.h"
#include "copy/copy_steps.h"

// Starts the local digests once the copy's chunk and resume point are known:
// SHA-256, and also the algorithm the server's check-file extension offers
// when that is another. A resumed copy's earlier bytes are read once from
// the local file for them (the partial file of a download, the source of an
// upload).
void start_verification(Copy& copy, const Settings& settings);

// For a copy whose bytes do not pass in order (several streams): the local
// file's bytes up to `prefix`, every one of them in place, are read back for
// the digests.
void hash_up_to(Copy& copy, std::uint64_t prefix);

// After the last byte, while the local file is open: the digests of all
// the copy's bytes.
void finish_local_digests(Copy& copy);

enum class Verdict { verified, not_verified, differs };
// The server's digest of `remote_path` (the source of a download, the
// partial file of an upload; `readable` its handle when one is open for
// reading) against the local one, and the line that says how they compare:
// "Verified: ..." on standard output, "Not verified: WHY" or
// "Verification failed: ..." on standard error. With -v:1 the time the
// server's digest took; that time is not the copy's.
Verdict verify_copy(Copy& copy, const Settings& settings, LIBSSH2_SFTP_HANDLE* readable,
                    const std::string& remote_path);
