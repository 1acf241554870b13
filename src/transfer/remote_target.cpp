/*
 * Carries an upload's choice between a partial file and the target itself through planning,
 * opening, setting permissions and renaming. The steps share one RemoteTarget, in which an empty
 * partial name means writing in place; the later steps test that name instead of deciding again.
 * plan_upload fills it in, and open_upload_target may still clear the name, so the steps after it
 * need that same object. The permission step uses the open handle and the rename follows the
 * close.
 */
#include "transfer/remote_target.h"

#include <cstdio>

#include "messages/failure_reason.h"
#include "messages/visible_text.h"
#include "transfer/mode_wish.h"
#include "transfer/partial_name.h"
#include "transfer/resume.h"

namespace {

unsigned int length_of(const std::string& path) { return static_cast<unsigned int>(path.size()); }

// In plan_upload missing and regular allow a partial file, while other and unknown lead to writing
// in place. For the partial file itself, missing means a fresh start, and other or unknown refuses
// the resume.
enum class Found { missing, regular, other, unknown };

// LSTAT, so that a link is not taken for the file it names: renaming over it
// would replace the link.
Found look_up(LIBSSH2_SFTP* sftp, const std::string& path, LIBSSH2_SFTP_ATTRIBUTES& attributes) {
    if (libssh2_sftp_stat_ex(sftp, path.c_str(), length_of(path), LIBSSH2_SFTP_LSTAT,
                             &attributes) != 0)
        return libssh2_sftp_last_error(sftp) == LIBSSH2_FX_NO_SUCH_FILE ? Found::missing
                                                                        : Found::unknown;
    // The file type is part of the permission field, so without that field a regular file cannot
    // be told from a device or a link.
    if (!(attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)) return Found::unknown;
    return LIBSSH2_SFTP_S_ISREG(attributes.permissions) ? Found::regular : Found::other;
}

void resume_from_partial(LIBSSH2_SFTP* sftp, RemoteTarget& target, std::uint64_t local_size) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const Found partial = look_up(sftp, target.partial, attributes);
    // With resumed still false, open_upload_target then creates the partial file anew, so asking
    // to resume is harmless on a first run.
    if (partial == Found::missing) return;
    // The offset comes from the remote size, so a reply without one cannot be continued from.
    const bool usable = partial == Found::regular && (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE);
    const ResumePoint point = usable ? resume_point(true, attributes.filesize, true, local_size)
                                     : ResumePoint{true, 0, "it is not a regular file"};
    if (point.refused) {
        std::fprintf(stderr, "Cannot resume from %s: %s\n",
                     visible_text(target.partial).c_str(), point.problem.c_str());
        target.refused = true;
        return;
    }
    target.offset = point.offset;
    target.resumed = true;
}

// Truncation takes effect at the open, so the target's old content is gone before the first byte
// is sent.
constexpr unsigned long in_place = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;

LIBSSH2_SFTP_HANDLE* open_remote_file(LIBSSH2_SFTP* sftp, const std::string& path,
                                      unsigned long flags, unsigned long mode) {
    return libssh2_sftp_open_ex(sftp, path.c_str(), length_of(path), flags,
                                static_cast<long>(mode), LIBSSH2_SFTP_OPENFILE);
}

}  // namespace

RemoteTarget plan_upload(LIBSSH2_SFTP* sftp, const Settings& settings, std::uint64_t local_size) {
    RemoteTarget target;
    if (settings.inplace) return target;
    const std::string partial = partial_name(settings.remotepath, "/");
    if (partial.empty()) return target;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const Found found = look_up(sftp, settings.remotepath, attributes);
    // A device, a link or what cannot be examined is written as before.
    if (found == Found::other || found == Found::unknown) return target;
    target.existed = found == Found::regular;
    // Drops the file type and the setuid, setgid and sticky bits: 0104755 becomes 0755. The value
    // counts only when existed is true.
    target.existing_mode = attributes.permissions & 0777;
    target.atomic = libssh2_sftp_posix_rename_supported(sftp) != 0;
    // A target that does not exist yet needs no atomic replacement, so it still gets a partial
    // file, put in place by a plain rename.
    if (target.existed && !target.atomic) {
        std::fprintf(stderr,
                     "The server cannot replace a file in one step "
                     "(no posix-rename@openssh.com): writing %s in place\n",
                     visible_text(settings.remotepath).c_str());
        return target;
    }
    // Set only after the checks above, so each earlier return leaves the name empty, which means
    // in place.
    target.partial = partial;
    if (settings.resume) resume_from_partial(sftp, target, local_size);
    return target;
}

LIBSSH2_SFTP_HANDLE* open_upload_target(LIBSSH2_SFTP* sftp, const Settings& settings,
                                        RemoteTarget& target, unsigned long mode) {
    if (target.partial.empty()) return open_remote_file(sftp, settings.remotepath, in_place, mode);
    if (target.resumed) {
        // Neither CREAT nor TRUNC is given, since the bytes already there must survive. With an
        // offset of 4096 the first write lands at byte 4096, just after them.
        LIBSSH2_SFTP_HANDLE* handle =
            open_remote_file(sftp, target.partial, LIBSSH2_FXF_WRITE, mode);
        if (handle) libssh2_sftp_seek64(handle, target.offset);
        return handle;
    }
    // Always a new file, so that nothing planted under that name (a link) is
    // written through; one left by an earlier run is removed first.
    const unsigned long create = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL;
    LIBSSH2_SFTP_HANDLE* handle = open_remote_file(sftp, target.partial, create, mode);
    // SFTP version 3, which libssh2 speaks, has no status of its own for a file that already
    // exists, so any failure except a refused permission leads to one removal and one retry. The
    // result of the removal is not checked, because the second open shows whether it helped.
    if (!handle && libssh2_sftp_last_error(sftp) != LIBSSH2_FX_PERMISSION_DENIED) {
        libssh2_sftp_unlink_ex(sftp, target.partial.c_str(), length_of(target.partial));
        handle = open_remote_file(sftp, target.partial, create, mode);
    }
    if (handle || libssh2_sftp_last_error(sftp) != LIBSSH2_FX_PERMISSION_DENIED) return handle;
    std::fprintf(stderr, "Writing %s in place: cannot create %s\n",
                 visible_text(settings.remotepath).c_str(), visible_text(target.partial).c_str());
    // Clearing the name in the caller's object makes written_name, prepare_remote_replacement and
    // replace_remote_target treat the upload as in place.
    target.partial.clear();
    return open_remote_file(sftp, settings.remotepath, in_place, mode);
}

std::string written_name(const Settings& settings, const RemoteTarget& target) {
    return target.partial.empty() ? settings.remotepath : target.partial;
}

void prepare_remote_replacement(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                                LIBSSH2_SFTP_HANDLE* handle, const Settings& settings,
                                const RemoteTarget& target, unsigned long created_mode) {
    if (target.partial.empty() || !target.existed) return;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    // Only the permissions are flagged, so the request leaves size, owner and times alone.
    attributes.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    attributes.permissions = target.existing_mode;
    // A failure that is not the server's refusal (a lost connection) fails
    // the close that follows, which says why.
    if (libssh2_sftp_fsetstat(handle, &attributes) == 0 || !server_refused(session, sftp)) return;
    // A server may allow SETSTAT by name where it refuses FSETSTAT
    // (sftp-server -P fsetstat); the name is the partial file made for this copy.
    if (libssh2_sftp_stat_ex(sftp, target.partial.c_str(), length_of(target.partial),
                             LIBSSH2_SFTP_SETSTAT, &attributes) == 0 ||
        !server_refused(session, sftp))
        return;
    const std::string line =
        unset_mode_line(target.existing_mode, created_mode,
                        refusal_text(settings.remotepath, libssh2_sftp_last_error(sftp)));
    std::fprintf(stderr, "%s\n", line.c_str());
}

bool replace_remote_target(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                           const Settings& settings, const RemoteTarget& target) {
    // Data written in place is already under its final name.
    if (target.partial.empty()) return true;
    const std::string& to = settings.remotepath;
    // A plain rename refuses to replace a file, so a target that appeared
    // meanwhile is kept.
    const int result =
        target.atomic
            ? libssh2_sftp_posix_rename_ex(sftp, target.partial.c_str(), target.partial.size(),
                                           to.c_str(), to.size())
            : libssh2_sftp_rename_ex(sftp, target.partial.c_str(), length_of(target.partial),
                                     to.c_str(), length_of(to), 0);
    if (result == 0) return true;
    std::fprintf(stderr, "Unable to rename %s to %s with SFTP\n",
                 visible_text(target.partial).c_str(), visible_text(to).c_str());
    print_sftp_reason(session, sftp, target.partial);
    return false;
}
