// Where an upload writes: a partial file beside the target that a rename puts
// in its place once the copy is complete, or, where the server cannot do that
// safely, the target itself. Decided before any data is sent.
#pragma once

#include <cstdint>
#include <string>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "cli/settings.h"

struct RemoteTarget {
    std::string partial;        // empty when written in place
    bool existed = false;       // the target is replaced, keeping its bits
    unsigned long existing_mode = 0;
    bool atomic = false;        // the server has posix-rename@openssh.com
    std::uint64_t offset = 0;   // bytes an earlier run left, continued after
    bool resumed = false;
    bool refused = false;       // a resume that cannot be continued; said why
};

// Looks at the target and any partial file; says so when the target is
// written in place because the server cannot replace it in one step.
RemoteTarget plan_upload(LIBSSH2_SFTP* sftp, const Settings& settings, std::uint64_t local_size);

// Opens what the plan names, new remote files with these permission bits. A
// folder where no partial file may be made has the target written in place,
// said in one line.
LIBSSH2_SFTP_HANDLE* open_upload_target(LIBSSH2_SFTP* sftp, const Settings& settings,
                                        RemoteTarget& target, unsigned long mode);

// After a complete copy, before the close: the partial file gets the
// replaced target's bits. A server that refuses to set them leaves the file
// with those it was created with (created_mode at most), said in one line; the
// copy goes on either way, since its content is complete.
void prepare_remote_replacement(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                                LIBSSH2_SFTP_HANDLE* handle, const Settings& settings,
                                const RemoteTarget& target, unsigned long created_mode);

// The file an upload writes into: its partial file, or the target in place.
std::string written_name(const Settings& settings, const RemoteTarget& target);
// After the close: the partial file takes the target's place. False after
// saying why; the partial file stays.
bool replace_remote_target(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                           const Settings& settings, const RemoteTarget& target);
