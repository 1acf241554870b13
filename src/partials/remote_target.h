// Where an upload writes: a partial file of this account's own beside the
// target that a rename puts in its place once the copy is complete, or,
// where the server cannot do that safely, the target itself. Decided before
// any data is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "cli/settings.h"
#include "partials/source_identity.h"

struct RemoteTarget {
    std::string partial;        // empty when written in place
    std::string record;         // the source's identity beside the partial
    bool existed = false;       // the target is replaced, keeping its bits
    unsigned long existing_mode = 0;
    bool atomic = false;        // the server has posix-rename@openssh.com
    bool examined = false;      // the partial names were looked at (with -resume:1,
                                // else once the first name was found taken)
    bool stale = false;         // one's own old partial file is there: removed first
    bool stale_record = false;  // the same for its record
    bool resumable = false;     // the record was written: -resume:1 can continue it
    bool afresh = false;        // its record was emptied while it held gaps
    std::uint64_t offset = 0;   // bytes an earlier run left, continued after
    bool resumed = false;
    LIBSSH2_SFTP_ATTRIBUTES found{};  // a resumed partial as examined
    bool refused = false;       // no partial name can be used; said why
    // The server shows no owners and others may write to the folder: no
    // later run could tell this partial file from another account's, so a
    // copy that stops removes it (its record is still kept meanwhile).
    bool unclaimable = false;
};

// Looks at the target and the partial names; says so when the target is
// written in place because the server cannot replace it in one step, and
// names each file at a partial name that is not this account's own.
// source: the local file's identity, recorded with a new partial file and
// compared with a resumed one's.
RemoteTarget plan_upload(LIBSSH2_SFTP* sftp, const Settings& settings,
                         const SourceIdentity& source);

// Opens what the plan names, new remote files with these permission bits,
// and writes a new partial's record. A folder where no partial file may be
// made has the target written in place, said in one line.
LIBSSH2_SFTP_HANDLE* open_upload_target(LIBSSH2_SFTP* sftp, const Settings& settings,
                                        RemoteTarget& target, unsigned long mode,
                                        const SourceIdentity& source);

// A resumed partial whose overlap differs from the local file's: said in one
// line, then emptied for a copy from the start. False after saying why.
bool restart_remote_target(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                           LIBSSH2_SFTP_HANDLE* handle, RemoteTarget& target);

// After a complete copy, before the close: the partial file gets the
// replaced target's bits. A server that refuses to set them leaves the file
// with those it was created with (created_mode at most), said in one line; the
// copy goes on either way, since its content is complete.
void prepare_remote_replacement(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                                LIBSSH2_SFTP_HANDLE* handle, const Settings& settings,
                                const RemoteTarget& target, unsigned long created_mode);

// A copy that stopped: an unclaimable partial file and its record are
// removed, since no later run could use them, and said so. False when the
// target is not unclaimable.
bool remove_unclaimable_partial(LIBSSH2_SFTP* sftp, const RemoteTarget& target);

// The file an upload writes into: its partial file, or the target in place.
std::string written_name(const Settings& settings, const RemoteTarget& target);
// After the close: the partial file takes the target's place and its record
// goes (a record the server will not remove is named). False after saying
// why; the partial file stays.
bool replace_remote_target(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                           const Settings& settings, const RemoteTarget& target);
// After a copy that is no copy of its source: the partial file and its
// record go, so that no resume continues it.
void remove_remote_partial(LIBSSH2_SFTP* sftp, const RemoteTarget& target);

// After a complete copy written in place (-inplace:1): the partial file a
// resume would have continued, when it is this account's own by the same
// rules, goes with its record, said in one line.
void remove_stale_remote_partial(LIBSSH2_SFTP* sftp, const std::string& target);

// After the server answered "no such file" to the open of a target or its
// partial file: the reason in words naming the target's folder when that is
// missing or no folder; empty otherwise.
std::string missing_folder_reason(LIBSSH2_SFTP* sftp, const std::string& target);
