// -preserve:1: the source's access and modification times given to the
// target, as scp -p and sftp -p do. Either side refusing them is one line,
// not a failed copy: the data arrived.
#pragma once

#include <cstdint>
#include <string>

#include <libssh2.h>
#include <libssh2_sftp.h>

struct SourceTimes {
    bool known = false;
    std::int64_t access = 0;  // seconds since 1970, UTC
    std::int64_t modify = 0;
};

// From the server's attributes; not known when it sent none.
SourceTimes remote_times(const LIBSSH2_SFTP_ATTRIBUTES& attributes);

// SFTP carries times as unsigned 32-bit seconds: from 1970 to 2106.
bool fits_sftp_times(const SourceTimes& times);

// A download's: set on the local file once written, before it is renamed
// into place.
void keep_local_times(int fd, const std::string& path, const SourceTimes& times);

// An upload's: SETSTAT on the remote file once it is in place.
void keep_remote_times(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const std::string& path,
                       const SourceTimes& times);
