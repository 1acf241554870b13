#include "transfer/download.h"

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
#include "messages/visible_text.h"
#include "partials/local_target.h"
#include "partials/partial_notice.h"
#include "partials/resume.h"
#include "platform/platform.h"
#include "streams/streams.h"
#include "transfer/local_check.h"

namespace {

// A server that refuses FSTAT (one without it, or one that lists what it
// allows, as sftp-server -p and -P do) may still allow STAT, as OpenSSH's sftp
// relies on. A failure that was not the server's refusal stands.
bool stat_instead(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const Settings& settings,
                  LIBSSH2_SFTP_ATTRIBUTES& attributes) {
    if (!server_refused(session, sftp)) return false;
    const std::string& path = settings.remotepath;
    return libssh2_sftp_stat_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                                LIBSSH2_SFTP_STAT, &attributes) == 0;
}

// Checked before the local file is opened, so that a remote directory or
// device empties nothing here. A type the server does not report is not
// checked. The server's permission bits become a new local file's; without
// them it gets 0666 (under the umask either way). Where the server refuses
// both FSTAT and STAT, nothing is known but that the file opened: the copy
// runs to its end without a size, said in one line.
bool check_download_source(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                           LIBSSH2_SFTP_HANDLE* remote, const Settings& settings,
                           Source& source) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (libssh2_sftp_fstat(remote, &attributes) != 0 &&
        !stat_instead(session, sftp, settings, attributes)) {
        if (!server_refused(session, sftp)) {
            std::fputs("Unable to stat file with SFTP\n", stderr);
            print_sftp_reason(session, sftp, settings.remotepath);
            return false;
        }
        std::fprintf(stderr, "Size unknown: the server refused FSTAT and STAT of %s; copying "
                             "to the end of the file\n",
                     refusal_text(settings.remotepath, libssh2_sftp_last_error(sftp)).c_str());
        return true;
    }
    if (attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
        if (!LIBSSH2_SFTP_S_ISREG(attributes.permissions)) {
            std::fprintf(stderr, "Not a regular file on the server: %s\n",
                         visible_text(settings.remotepath).c_str());
            return false;
        }
        source.mode = attributes.permissions & 0777;
    }
    source.size_known = (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0;
    source.size = attributes.filesize;
    if (source.size_known && (attributes.flags & LIBSSH2_SFTP_ATTR_ACMODTIME))
        source.identity = SourceIdentity{attributes.filesize,
                                         static_cast<std::int64_t>(attributes.mtime), 0};
    source.times = remote_times(attributes);
    return true;
}

// A resumed partial file continues only when its last bytes are the
// source's at the same place; otherwise the copy starts afresh in it. False
// when the server refused the read or the partial cannot be read or emptied.
bool check_overlap(Copy& copy, LocalTarget& target) {
    if (!target.resumed) return true;
    std::string ours, theirs;
    if (!read_local_overlap(target, ours)) {
        report_local_failure(copy, "reading local file");
        return false;
    }
    theirs.resize(ours.size());
    const RangeRead read = read_remote_range(copy, overlap_start(target.offset), theirs);
    if (read == RangeRead::failed) return false;
    if (read == RangeRead::read && ours == theirs) {
        libssh2_sftp_seek64(copy.remote, target.offset);
        return true;
    }
    libssh2_sftp_seek64(copy.remote, 0);
    if (restart_local_target(target)) return true;
    report_local_failure(copy, "writing local file");
    return false;
}

// Reads until the end of the remote file, writing each answer as it comes.
bool copy_remote_to_local(Copy& copy) {
    std::vector<char> buffer(copy.chunk);
    copy.meter = start_meter(copy.terminal, copy.size_known, copy.size);
    ssize_t result;
    bool written = true;
    while ((result = read_at_pace(copy.pace, copy.remote, buffer.data(), copy.chunk)) > 0) {
        if (!write_all(copy.local, buffer.data(), static_cast<std::size_t>(result))) {
            copy.disk_full = platform::is_disk_full(errno);
            report_local_failure(copy, "writing local file");
            written = false;
            break;
        }
        copy.total += static_cast<std::uint64_t>(result);
        if (copy.hash) copy.hash->add(buffer, static_cast<std::size_t>(result));
        update_meter(copy.meter, copy.total);
        note_in_flight(copy.in_flight, copy.remote);
    }
    clear_meter(copy.meter);
    if (result < 0) {
        std::printf("libssh2_sftp_read with code %d\n", static_cast<int>(result));
        print_sftp_reason(copy.session, copy.sftp, copy.remote_name);
        return false;
    }
    progress_printf(stdout, "libssh2_sftp_read with code %d\n", static_cast<int>(result));
    return written;
}

// Several streams write their pieces at their places: a target that is not
// a regular file (a FIFO, a pipe, a device, a terminal) takes its bytes in
// order only, so it gets one stream, with one line.
bool over_streams(const Copy& copy, const Settings& settings, const Source& source) {
    if (!(settings.streams > 1 || !copy.more_sessions.empty()) || !source.size_known) return false;
    platform::LocalFileInfo info{};
    if (platform::local_file_info(copy.local, info) && info.regular) return true;
    std::fprintf(stderr, "Copying over 1 stream: %s is not a regular file\n",
                 visible_text(copy.local_name).c_str());
    return false;
}

// After the last byte the source must still be the one the copy began
// with: FSTAT on the open handle (STAT where the server refused it before)
// gives its size and time again. A server that now answers neither says
// nothing against it. False after saying what changed.
bool source_unchanged(const Copy& copy, const Settings& settings, const Source& source) {
    if (!source.identity) return true;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (libssh2_sftp_fstat(copy.remote, &attributes) != 0 &&
        !stat_instead(copy.session, copy.sftp, settings, attributes))
        return true;
    const unsigned long wanted = LIBSSH2_SFTP_ATTR_SIZE | LIBSSH2_SFTP_ATTR_ACMODTIME;
    const SourceIdentity now{attributes.filesize, static_cast<std::int64_t>(attributes.mtime), 0};
    const std::string what = (attributes.flags & wanted) != wanted
                                 ? "its size and modification time are no longer reported"
                                 : source_change(*source.identity, now);
    if (what.empty()) return true;
    print_source_change(settings.remotepath, what);
    return false;
}

// After the last byte, before the partial file is made the target: the
// source unchanged, and with -verify:1 the server's digest of it equal to
// the local one. False when the partial file is no copy of the source.
bool copy_is_sound(Copy& copy, const Settings& settings, const Source& source) {
    finish_local_digests(copy);
    if (!source_unchanged(copy, settings, source)) return false;
    return !settings.verify ||
           verify_copy(copy, settings, copy.remote, settings.remotepath) != Verdict::differs;
}

// The timed part: opening the local file, the copy, closing both files, and
// the partial file taking the target's place.
bool get_file(Copy& copy, const Settings& settings, const Source& source, RemoteFile& remote) {
    LocalFile local;
    LocalTarget target = open_download_target(settings, source.mode, source.identity);
    if (target.fd < 0) end_with_local_open_failure(settings.localfile, std::strerror(errno));
    local.fd = copy.local = target.fd;
    copy.local_name = target.partial.empty() ? target.path : target.partial;
    copy.chunk = copy.pace.chunk(chunk_size(settings.buffersize, download_chunk), true, 1);
    const KeptPartial resumable = kept_as(!target.record.empty());
    if (!check_overlap(copy, target)) {
        close_files(copy, false, false, local, remote);
        return replaced_or_kept(false, false, target.partial, resumable, false);
    }
    note_resume(copy, target.resumed, target.offset);
    start_verification(copy, settings);
    if (!target.partial.empty()) watch_signals_for(target.partial, resumable);
    bool copied = over_streams(copy, settings, source)
                      ? download_over_streams(copy, settings, target.record)
                      : copy_remote_to_local(copy);
    const bool unsound = copied && !copy_is_sound(copy, settings, source);
    copied = copied && !unsound && prepare_local_replacement(target);
    if (copied && settings.preserve) keep_local_times(target.fd, target.path, source.times);
    const bool complete = close_files(copy, false, copied, local, remote);
    // From here on a signal either comes before the rename or after it.
    stop_watching_signals();
    if (copy.again_over > 0) return false;  // made again over a new connection
    if (copy.disk_full && !target.partial.empty()) {
        remove_local_partial(target);
        print_removed_partial(target.partial, target.path);
        return false;
    }
    if (unsound) {
        if (!target.partial.empty()) {
            remove_local_partial(target);
            print_removed_unfit_partial(target.partial, target.path);
        }
        return false;
    }
    return replaced_or_kept(complete, complete && replace_local_target(target), target.partial,
                            resumable, false);
}

}  // namespace

int run_download(LIBSSH2_SESSION* session, const std::vector<LIBSSH2_SESSION*>& more_sessions,
                 LIBSSH2_SFTP* sftp, const Settings& settings,
                 std::size_t& again_over) {
    progress_line(stderr, "libssh2_sftp_open()!\n");
    set_connection_stage("while opening the remote file");
    RemoteFile remote{session, true};
    remote.handle = libssh2_sftp_open_ex(sftp, settings.remotepath.c_str(),
                                         static_cast<unsigned int>(settings.remotepath.size()),
                                         LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (!remote.handle) return report_remote_open_failure(session, sftp, settings.remotepath);
    progress_line(stderr, "libssh2_sftp_open() succeeded.\n");
    Source source;
    if (!check_download_source(session, sftp, remote.handle, settings, source))
        return exit_sftp_failed;

    set_connection_stage("during the download");
    Copy copy = start_copy(session, more_sessions, sftp, remote.handle, settings.remotepath,
                           settings, source);
    const bool complete = get_file(copy, settings, source, remote);
    again_over = copy.again_over;
    if (again_over > 0) return exit_incomplete;
    const int status = finish_copy(copy, settings, false, complete);
    // Once the target is complete, an earlier run's partial file is of no use.
    if (complete && settings.inplace) remove_stale_local_partial(settings.localfile);
    return status;
}
