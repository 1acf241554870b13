/*
 * Reads a source's access and modification times out of SFTP attributes and sets them on the
 * finished target, through the platform for a local file or a SETSTAT request for a remote one.
 * The setters return nothing: whatever stops them ends in one line on standard error, and the
 * copy's result is untouched.
 */
#include "copy/kept_times.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "messages/failure_reason.h"
#include "messages/visible_text.h"
#include "platform/platform.h"

namespace {

void not_kept(const std::string& path, const std::string& why) {
    std::fprintf(stderr, "Times not kept on %s: %s\n", visible_text(path).c_str(),
                 visible_text(why).c_str());
}

// The server's status when it refused, else what became of the session.
std::string refusal(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
    // The SFTP status belongs to this failure only when the session's last error is
    // LIBSSH2_ERROR_SFTP_PROTOCOL; after a socket error or a timeout it may be left from an
    // earlier request.
    const unsigned long status = libssh2_sftp_last_error(sftp);
    if (libssh2_session_last_errno(session) != LIBSSH2_ERROR_SFTP_PROTOCOL ||
        status == LIBSSH2_FX_OK)
        return session_reason_text(session);
    return std::string(sftp_status_text(status)) + " (SFTP status " + std::to_string(status) +
           ")";
}

}  // namespace

SourceTimes remote_times(const LIBSSH2_SFTP_ATTRIBUTES& attributes) {
    if (!(attributes.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)) return {};
    return {true, static_cast<std::int64_t>(attributes.atime),
            static_cast<std::int64_t>(attributes.mtime)};
}

bool fits_sftp_times(const SourceTimes& times) {
    // 4294967295 still fits; 4294967296 would lose its top bit in the 32-bit field and arrive as
    // 0, the start of 1970.
    constexpr std::int64_t most = 0xFFFFFFFFLL;
    return times.access >= 0 && times.access <= most && times.modify >= 0 &&
           times.modify <= most;
}

void keep_local_times(int fd, const std::string& path, const SourceTimes& times) {
    if (!times.known) {
        not_kept(path, "the server did not send the source's times");
        return;
    }
    if (!platform::set_local_times(fd, times.access, times.modify))
        not_kept(path, std::strerror(errno));
}

void keep_remote_times(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const std::string& path,
                       const SourceTimes& times) {
    if (!fits_sftp_times(times)) {
        not_kept(path, "SFTP carries only times from 1970 to 2106");
        return;
    }
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    // The flag limits the request to the two times, so the zeroed size, owner and permissions are
    // not applied.
    attributes.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
    attributes.atime = static_cast<unsigned long>(times.access);
    attributes.mtime = static_cast<unsigned long>(times.modify);
    if (libssh2_sftp_stat_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                             LIBSSH2_SFTP_SETSTAT, &attributes) != 0)
        not_kept(path, "the server refused them: " + refusal(session, sftp));
}
