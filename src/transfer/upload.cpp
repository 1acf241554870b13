#include "transfer/upload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "copy/chunk_size.h"
#include "copy/copy_steps.h"
#include "copy/source_change.h"
#include "copy/verification.h"
#include "messages/connection_watch.h"
#include "messages/exit_status.h"
#include "messages/failure_reason.h"
#include "messages/progress_lines.h"
#include "partials/partial_notice.h"
#include "partials/remote_target.h"
#include "partials/resume.h"
#include "platform/platform.h"
#include "streams/streams.h"
#include "transfer/local_check.h"

namespace {

// Only a regular file is copied, as OpenSSH's sftp does: a directory would
// empty the target and send nothing, a device such as /dev/zero never ends.
// Opened and checked before the remote file, so that a missing or unfit local
// file touches nothing on the server; the new remote file gets the local
// file's permission bits.
Source open_upload_source(const Settings& settings, LocalFile& local) {
    local.fd = platform::open_local_for_reading(settings.localfile.c_str());
    const std::string& path = settings.localfile;
    if (local.fd < 0) end_with_local_open_failure(path, std::strerror(errno));
    platform::LocalFileInfo info{};
    if (!platform::local_file_info(local.fd, info))
        end_with_local_open_failure(path, std::strerror(errno));
    if (!info.regular) end_with_local_open_failure(path, "Not a regular file");
    return {info.mode, true, info.size,
            SourceIdentity{info.size, info.mtime_seconds, info.mtime_nanoseconds},
            {true, info.atime_seconds, info.mtime_seconds}};
}

// A resumed partial file continues only when its last bytes are the local
// file's at the same place; otherwise the copy starts afresh in it. False
// after saying why when either file cannot be read or the partial emptied.
bool check_overlap(Copy& copy, RemoteTarget& target) {
    if (!target.resumed) return true;
    const std::uint64_t start = overlap_start(target.offset);
    std::string ours(static_cast<std::size_t>(target.offset - start), '\0');
    std::string theirs(ours.size(), '\0');
    const long count = platform::read_local_at(copy.local, ours.data(), ours.size(), start);
    if (count < 0 || static_cast<std::size_t>(count) != ours.size()) {
        report_local_failure(copy, "reading local file");
        return false;
    }
    const RangeRead read = read_remote_range(copy, start, theirs);
    if (read == RangeRead::failed) return false;
    if (read == RangeRead::read && ours == theirs) {
        libssh2_sftp_seek64(copy.remote, target.offset);
        return true;
    }
    return restart_remote_target(copy.session, copy.sftp, copy.remote, target);
}

// The server's reason for a failed write names the file written.
bool send_chunk(Copy& copy, const char* data, std::size_t size, int& write_calls) {
    if (send_on(copy, copy.remote, data, size, write_calls) == 0) return true;
    print_sftp_reason(copy.session, copy.sftp, copy.remote_name);
    return false;
}

// Reads the local file chunk by chunk until its end, sending each.
bool copy_local_to_remote(Copy& copy) {
    progress_printf(stdout, "Using output buffer size of %d bytes\n",
                    static_cast<int>(copy.chunk));
    std::vector<char> buffer(copy.chunk);
    copy.meter = start_meter(copy.terminal, copy.size_known, copy.size);
    int write_calls = 0;
    for (;;) {
        const long count = platform::read_local(copy.local, buffer.data(), copy.chunk);
        if (count == 0) break;
        if (count < 0) {
            report_local_failure(copy, "reading local file");
            return false;
        }
        copy.total += static_cast<std::uint64_t>(count);
        copy.pace.wait_for(static_cast<std::uint64_t>(count));
        if (!send_chunk(copy, buffer.data(), static_cast<std::size_t>(count), write_calls))
            return false;
        if (copy.hash) copy.hash->add(buffer, static_cast<std::size_t>(count));
        update_meter(copy.meter, copy.total);
    }
    clear_meter(copy.meter);
    return true;
}

// After the last byte the local file must still be the one the copy began
// with: its size and modification time from fstat again. False after
// saying what changed.
bool source_unchanged(const Copy& copy, const Settings& settings, const Source& source) {
    platform::LocalFileInfo info{};
    if (!platform::local_file_info(copy.local, info)) return true;
    const std::string what = source_change(
        *source.identity, SourceIdentity{info.size, info.mtime_seconds, info.mtime_nanoseconds});
    if (what.empty()) return true;
    print_source_change(settings.localfile, what);
    return false;
}

// The timed part: the copy, closing both files, and the partial file taking
// the target's place.
bool put_file(Copy& copy, const Settings& settings, const Source& source, RemoteTarget& target,
              LocalFile& local, RemoteFile& remote) {
    copy.local = local.fd;
    copy.local_name = settings.localfile;
    copy.chunk = copy.pace.chunk(chunk_size(settings.buffersize, upload_chunk), false, 1);
    bool positioned = check_overlap(copy, target);
    note_resume(copy, target.resumed, target.offset);
    if (positioned && target.resumed && !platform::seek_local(local.fd, target.offset)) {
        report_local_failure(copy, "reading local file");
        positioned = false;
    }
    if (positioned) start_verification(copy, settings);
    if (positioned && !target.partial.empty())
        watch_signals_for(target.partial, target.unclaimable ? KeptPartial::unclaimable
                                                              : kept_as(target.resumable));
    bool copied = positioned && (settings.streams != 1 || !copy.more_sessions.empty()
                                     ? upload_over_streams(copy, settings, target, *source.identity)
                                     : copy_local_to_remote(copy));
    if (copied) finish_local_digests(copy);
    const bool changed = copied && !source_unchanged(copy, settings, source);
    copied = copied && !changed;
    if (copied)
        prepare_remote_replacement(copy.session, copy.sftp, copy.remote, settings, target,
                                   source.mode);
    const bool complete = close_files(copy, true, copied, local, remote);
    // Every write is answered once the file is closed: only then is the
    // server's digest of it the upload's.
    const bool unsound =
        changed || (complete && settings.verify &&
                    verify_copy(copy, settings, nullptr, written_name(settings, target)) ==
                        Verdict::differs);
    stop_watching_signals();
    if (copy.again_over > 0) return false;  // made again over a new connection
    if (unsound) {
        if (!target.partial.empty()) {
            remove_remote_partial(copy.sftp, target);
            print_removed_unfit_partial(target.partial, settings.remotepath);
        }
        return false;
    }
    if (!complete && remove_unclaimable_partial(copy.sftp, target)) return false;
    const bool replaced = replaced_or_kept(
        complete, complete && replace_remote_target(copy.session, copy.sftp, settings, target),
        target.partial, target.afresh ? KeptPartial::afresh : kept_as(target.resumable), true);
    if (replaced && settings.preserve)
        keep_remote_times(copy.session, copy.sftp, settings.remotepath, source.times);
    return replaced;
}

// A missing folder is named as such, not by the hidden partial file the
// server could not create in it.
int report_upload_open_failure(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                               const Settings& settings, const RemoteTarget& target) {
    const bool no_such_file =
        server_refused(session, sftp) && libssh2_sftp_last_error(sftp) == LIBSSH2_FX_NO_SUCH_FILE;
    const std::string folder = no_such_file ? missing_folder_reason(sftp, settings.remotepath) : "";
    if (folder.empty())
        return report_remote_open_failure(session, sftp, written_name(settings, target));
    std::fputs("Unable to open file with SFTP\n", stderr);
    print_reason(folder);
    return exit_sftp_failed;
}

}  // namespace

int run_upload(LIBSSH2_SESSION* session, const std::vector<LIBSSH2_SESSION*>& more_sessions,
               LIBSSH2_SFTP* sftp, const Settings& settings,
               std::size_t& again_over) {
    LocalFile local;
    const Source source = open_upload_source(settings, local);
    RemoteTarget target = plan_upload(sftp, settings, *source.identity);
    if (target.refused) return exit_incomplete;

    progress_line(stderr, "libssh2_sftp_open()!\n");
    set_connection_stage("while opening the remote file");
    RemoteFile remote{session, false};
    remote.handle = open_upload_target(sftp, settings, target, source.mode, *source.identity);
    if (!remote.handle && target.refused) return exit_incomplete;
    if (!remote.handle) return report_upload_open_failure(session, sftp, settings, target);
    progress_line(stderr, "libssh2_sftp_open() succeeded.\n");

    set_connection_stage("during the upload");
    Copy copy = start_copy(session, more_sessions, sftp, remote.handle,
                           written_name(settings, target), settings, source);
    const bool complete = put_file(copy, settings, source, target, local, remote);
    again_over = copy.again_over;
    if (again_over > 0) return exit_incomplete;
    const int status = finish_copy(copy, settings, true, complete);
    // Once the target is complete, an earlier run's partial file is of no use.
    if (complete && settings.inplace) remove_stale_remote_partial(sftp, settings.remotepath);
    return status;
}
