#include "transfer/sftp_transfer.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <libssh2_sftp.h>

#include "messages/exit_status.h"
#include "messages/failure_reason.h"
#include "messages/visible_text.h"
#include "platform/platform.h"
#include "session/answer_limit.h"
#include "session/prompt_acks.h"
#include "transfer/local_target.h"
#include "transfer/partial_notice.h"
#include "transfer/progress_meter.h"
#include "transfer/remote_target.h"
#include "transfer/report.h"
#include "transfer/transfer_details.h"

namespace {

struct LocalFile {
    int fd = -1;
    LocalFile() = default;
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    ~LocalFile() { close(); }
    // False when the system reported an error, with errno set.
    bool close() {
        const bool closed = fd < 0 || platform::close_local(fd);
        fd = -1;
        return closed;
    }
};

struct RemoteFile {
    LIBSSH2_SESSION* session;
    // A file only read from: the server's answer to its close changes
    // nothing, so the close does not wait for it (a round trip less).
    bool read_only;
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    RemoteFile(LIBSSH2_SESSION* owner, bool only_read) : session(owner), read_only(only_read) {}
    RemoteFile(const RemoteFile&) = delete;
    RemoteFile& operator=(const RemoteFile&) = delete;
    ~RemoteFile() { close(); }
    // False when the server refused the close or did not answer it; the
    // handle is released either way.
    bool close() {
        if (!handle) return true;
        give_up_if_silent(session);
        const int result = read_only ? libssh2_sftp_close_handle_no_wait(handle)
                                     : libssh2_sftp_close_handle(handle);
        handle = nullptr;
        return result == 0;
    }
};

// What one copy works with; the loops add to `total`.
struct Copy {
    LIBSSH2_SESSION* session;
    LIBSSH2_SFTP* sftp;
    LIBSSH2_SFTP_HANDLE* remote;
    int local;
    std::size_t chunk;
    std::FILE* terminal;  // where the progress meter goes; nullptr for none
    bool size_known;
    std::uint64_t size;
    std::uint64_t total = 0;
    ProgressMeter meter{};
    InFlight in_flight{};
    bool resumed = false;
    std::uint64_t resumed_at = 0;  // bytes an earlier run had copied
};

// With no text, the system's description of errno.
[[noreturn]] void end_with_local_open_failure(const char* why = nullptr) {
    if (why)
        std::fprintf(stderr, "opening local file: %s\n", why);
    else
        std::perror("opening local file");
    std::exit(exit_local_file);
}

void report_local_failure(Copy& copy, const char* what) {
    clear_meter(copy.meter);
    std::perror(what);
}

// A write may take fewer bytes than asked; the rest is written again.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const long written = platform::write_local(fd, data, size);
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool download(Copy& copy) {
    std::vector<char> buffer(copy.chunk);
    copy.meter = start_meter(copy.terminal, copy.size_known, copy.size);
    ssize_t result;
    bool written = true;
    while ((result = libssh2_sftp_read(copy.remote, buffer.data(), copy.chunk)) > 0) {
        if (!write_all(copy.local, buffer.data(), static_cast<std::size_t>(result))) {
            report_local_failure(copy, "writing local file");
            written = false;
            break;
        }
        copy.total += static_cast<std::uint64_t>(result);
        update_meter(copy.meter, copy.total);
        note_in_flight(copy.in_flight, copy.remote);
    }
    clear_meter(copy.meter);
    std::printf("libssh2_sftp_read with code %d\n", static_cast<int>(result));
    if (result < 0) print_sftp_reason(copy.session, copy.sftp);
    return written && result == 0;
}

// Sends one chunk with as many write calls as the library needs to take it.
bool send_chunk(Copy& copy, const char* data, std::size_t size, int& write_calls) {
    while (size > 0) {
        const ssize_t result = libssh2_sftp_write(copy.remote, data, size);
        if (result < 0) {
            clear_meter(copy.meter);
            std::printf("libssh2_sftp_write failed with code %d\n", static_cast<int>(result));
            print_sftp_reason(copy.session, copy.sftp);
            return false;
        }
        if (++write_calls % 100 == 0) {
            make_way_for_line(copy.meter, stdout);
            std::printf("libssh2_sftp_write %d sent %d bytes\n", write_calls,
                        static_cast<int>(result));
            restore_after_line(copy.meter);
        }
        note_in_flight(copy.in_flight, copy.remote);
        data += result;
        size -= static_cast<std::size_t>(result);
    }
    return true;
}

bool upload(Copy& copy) {
    std::printf("Using output buffer size of %d bytes\n", static_cast<int>(copy.chunk));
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
        if (!send_chunk(copy, buffer.data(), static_cast<std::size_t>(count), write_calls))
            return false;
        update_meter(copy.meter, copy.total);
    }
    clear_meter(copy.meter);
    return true;
}

// What is known of the source before the copy: the permission bits a new
// target gets, and the size for the progress meter.
struct Source {
    unsigned long mode = 0666;
    bool size_known = false;
    std::uint64_t size = 0;
};

// Only a regular file is copied, as OpenSSH's sftp does: a directory would
// empty the target and send nothing, a device such as /dev/zero never ends.
// Opened and checked before the remote file, so that a missing or unfit local
// file touches nothing on the server; the new remote file gets the local
// file's permission bits.
Source open_upload_source(const Settings& settings, LocalFile& local) {
    local.fd = platform::open_local_for_reading(settings.localfile.c_str());
    if (local.fd < 0) end_with_local_open_failure();
    platform::LocalFileInfo info{};
    if (!platform::local_file_info(local.fd, info)) end_with_local_open_failure();
    if (!info.regular) end_with_local_open_failure("Not a regular file");
    return {info.mode, true, info.size};
}

// A server without FSTAT still has STAT, as OpenSSH's sftp relies on; any
// other refusal stands.
bool stat_instead(LIBSSH2_SFTP* sftp, const Settings& settings,
                  LIBSSH2_SFTP_ATTRIBUTES& attributes) {
    if (libssh2_sftp_last_error(sftp) != LIBSSH2_FX_OP_UNSUPPORTED) return false;
    const std::string& path = settings.remotepath;
    return libssh2_sftp_stat_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                                LIBSSH2_SFTP_STAT, &attributes) == 0;
}

// Checked before the local file is opened, so that a remote directory or
// device empties nothing here. A type the server does not report is not
// checked. The server's permission bits become a new local file's; without
// them it gets 0666 (under the umask either way).
bool check_download_source(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                           LIBSSH2_SFTP_HANDLE* remote, const Settings& settings,
                           Source& source) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (libssh2_sftp_fstat(remote, &attributes) != 0 && !stat_instead(sftp, settings, attributes)) {
        std::fputs("Unable to stat file with SFTP\n", stderr);
        print_sftp_reason(session, sftp);
        return false;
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
    return true;
}

LIBSSH2_SFTP_HANDLE* open_remote(LIBSSH2_SFTP* sftp, const Settings& settings, bool put,
                                 unsigned long mode, RemoteTarget& upload_target) {
    std::fputs("libssh2_sftp_open()!\n", stderr);
    if (put) return open_upload_target(sftp, settings, upload_target, mode);
    return libssh2_sftp_open_ex(sftp, settings.remotepath.c_str(),
                                static_cast<unsigned int>(settings.remotepath.size()),
                                LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
}

// Closes the local file, then the remote one. A close that fails after an
// otherwise complete copy fails the copy: a download's data may not have
// reached the disk, and an upload's server may not have stored it (a failed
// write can show only there). After a failed copy the reason was given already.
bool close_files(const Copy& copy, bool put, bool complete, LocalFile& local,
                 RemoteFile& remote) {
    const bool local_closed = local.close();
    if (complete && !put && !local_closed) {
        std::perror("writing local file");
        complete = false;
    }
    const bool remote_closed = remote.close();
    if (complete && put && !remote_closed) {
        std::fputs("Unable to close file with SFTP\n", stderr);
        print_sftp_reason(copy.session, copy.sftp);
        complete = false;
    }
    return complete;
}

// A copy that stopped, or whose partial file could not take the target's
// place, keeps that file for -resume:1.
bool replaced_or_kept(bool replaced, const std::string& partial) {
    if (!replaced && !partial.empty()) print_kept_partial(partial);
    return replaced;
}

void note_resume(Copy& copy, bool resumed, std::uint64_t offset) {
    copy.resumed = resumed;
    copy.resumed_at = offset;
    copy.size = copy.size > offset ? copy.size - offset : 0;
}

bool get_file(Copy& copy, const Settings& settings, const Source& source, LocalFile& local,
              RemoteFile& remote) {
    const LocalTarget target =
        open_download_target(settings, source.mode, source.size_known, source.size);
    if (target.refused) return close_files(copy, false, false, local, remote);
    if (target.fd < 0) end_with_local_open_failure();
    local.fd = copy.local = target.fd;
    copy.chunk = chunk_size(settings.buffersize, download_chunk);
    note_resume(copy, target.resumed, target.offset);
    if (target.resumed) libssh2_sftp_seek64(copy.remote, target.offset);
    if (!target.partial.empty()) watch_signals_for(target.partial);
    const bool copied = download(copy) && prepare_local_replacement(target);
    const bool complete = close_files(copy, false, copied, local, remote);
    // From here on a signal either comes before the rename or after it.
    stop_watching_signals();
    return replaced_or_kept(complete && replace_local_target(target), target.partial);
}

bool put_file(Copy& copy, const Settings& settings, const RemoteTarget& target,
              LocalFile& local, RemoteFile& remote) {
    copy.local = local.fd;
    copy.chunk = chunk_size(settings.buffersize, upload_chunk);
    note_resume(copy, target.resumed, target.offset);
    bool positioned = true;
    if (target.resumed && !platform::seek_local(local.fd, target.offset)) {
        std::perror("reading local file");
        positioned = false;
    }
    if (positioned && !target.partial.empty()) watch_signals_for(target.partial);
    const bool copied = positioned && upload(copy) &&
                        prepare_remote_replacement(copy.session, copy.sftp, copy.remote, target);
    const bool complete = close_files(copy, true, copied, local, remote);
    stop_watching_signals();
    return replaced_or_kept(
        complete && replace_remote_target(copy.session, copy.sftp, settings, target),
        target.partial);
}

// The timed part: opening the local file for a download, the copy, closing
// both files, and the partial file taking the target's place.
bool copy_file(Copy& copy, const Settings& settings, const Source& source,
               const RemoteTarget& upload_target, LocalFile& local, RemoteFile& remote) {
    if (settings.action == "get") return get_file(copy, settings, source, local, remote);
    return put_file(copy, settings, upload_target, local, remote);
}

// Closing the SFTP channel waits for the server's answer.
void shut_down_sftp(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
    give_up_if_silent(session);
    libssh2_sftp_shutdown(sftp);
}

}  // namespace

std::size_t chunk_size(std::int32_t buffersize, std::size_t fixed) {
    if (buffersize >= 1 && static_cast<std::size_t>(buffersize) <= fixed)
        return static_cast<std::size_t>(buffersize);
    return fixed;
}

int run_transfer(LIBSSH2_SESSION* session, const Settings& settings) {
    const bool put = settings.action == "put";
    std::fputs("libssh2_sftp_init()!\n", stderr);
    LIBSSH2_SFTP* sftp = libssh2_sftp_init(session);
    if (!sftp) {
        std::fputs("Unable to init SFTP session\n", stderr);
        print_session_reason(session);
        return exit_sftp_failed;
    }
    if (settings.verbose > 0) print_sftp_details(sftp);
    LocalFile local;
    Source source;
    RemoteTarget upload_target;
    if (put) {
        source = open_upload_source(settings, local);
        upload_target = plan_upload(sftp, settings, source.size);
        if (upload_target.refused) {
            local.close();
            shut_down_sftp(session, sftp);
            return exit_incomplete;
        }
    }

    RemoteFile remote{session, !put};
    remote.handle = open_remote(sftp, settings, put, source.mode, upload_target);
    if (!remote.handle) {
        std::fputs("Unable to open file with SFTP\n", stderr);
        print_sftp_reason(session, sftp);
        local.close();
        shut_down_sftp(session, sftp);
        return exit_sftp_failed;
    }
    std::fputs("libssh2_sftp_open() succeeded.\n", stderr);
    if (settings.action == "get" &&
        !check_download_source(session, sftp, remote.handle, settings, source)) {
        remote.close();
        shut_down_sftp(session, sftp);
        return exit_sftp_failed;
    }

    acknowledge_as_usual();
    const double start = platform::monotonic_seconds();
    Copy copy{session, sftp, remote.handle, -1, 0,
              platform::is_terminal(stderr) ? stderr : nullptr, source.size_known, source.size};
    copy.in_flight.sampled = settings.verbose > 0;
    const bool complete = copy_file(copy, settings, source, upload_target, local, remote);
    const double seconds = platform::monotonic_seconds() - start;

    print_report(stdout, settings.action.c_str(), copy.total, seconds);
    if (copy.resumed)
        std::printf("Resumed at %llu bytes\n", static_cast<unsigned long long>(copy.resumed_at));
    if (settings.verbose > 0) print_window_details(sftp, copy.chunk, put, copy.in_flight);
    shut_down_sftp(session, sftp);
    return complete ? exit_success : exit_incomplete;
}
