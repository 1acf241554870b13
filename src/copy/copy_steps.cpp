/*
 * Holds the steps around the data loop that both directions of a copy share: setting up the Copy
 * record, moving bytes, closing the files and reporting the outcome. start_copy fills the record,
 * the transfer steps work on it, and finish_copy turns its totals into the report and the exit
 * status. Closing still belongs to the copy: close_files can turn a complete copy into an
 * incomplete one, so its result is the one to hand on to later steps.
 */
#include "copy/copy_steps.h"

#include <cerrno>
#include <cstring>

#include "copy/report.h"
#include "messages/exit_status.h"
#include "messages/failure_reason.h"
#include "messages/progress_lines.h"
#include "messages/run_report.h"
#include "messages/visible_text.h"
#include "partials/partial_notice.h"
#include "platform/platform.h"
#include "session/answer_limit.h"
#include "session/prompt_acks.h"

// A negative fd means nothing is open and counts as closed. The fd is reset even when closing
// fails, so a second call does not close it again.
bool LocalFile::close() {
    const bool closed = fd < 0 || platform::close_local(fd);
    fd = -1;
    return closed;
}

bool RemoteFile::close() {
    if (!handle) return true;
    give_up_if_silent(session);
    // A file that was only read has no data left to lose, so its close need not wait. After
    // writing, the server's answer can still report a failure and has to be awaited.
    const int result = read_only ? libssh2_sftp_close_handle_no_wait(handle)
                                 : libssh2_sftp_close_handle(handle);
    handle = nullptr;
    return result == 0;
}

int report_remote_open_failure(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                               const std::string& path) {
    std::fputs("Unable to open file with SFTP\n", stderr);
    print_sftp_reason(session, sftp, path);
    return exit_sftp_failed;
}

Copy start_copy(LIBSSH2_SESSION* session, const std::vector<LIBSSH2_SESSION*>& more_sessions,
                LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* remote, const std::string& remote_name,
                const Settings& settings, const Source& source) {
    acknowledge_as_usual();
    Copy copy{session, more_sessions, sftp, remote, remote_name};
    copy.terminal = progress_shown() && platform::is_terminal(stderr) ? stderr : nullptr;
    copy.size_known = source.size_known;
    copy.size = source.size;
    copy.in_flight.sampled = settings.verbose > 0;
    copy.pace = Pace(settings.limit);
    // The clock is read last, so the setup above does not count as copy time.
    copy.start = platform::monotonic_seconds();
    return copy;
}

// Turns copy.size from the whole size into what is left: 1000 with an offset of 400 becomes 600.
// An offset at or past the end gives 0, where the unsigned subtraction would wrap to a huge
// number.
void note_resume(Copy& copy, bool resumed, std::uint64_t offset) {
    copy.resumed = resumed;
    copy.resumed_at = offset;
    copy.size = copy.size > offset ? copy.size - offset : 0;
}

int finish_copy(Copy& copy, const Settings& settings, bool put, bool complete) {
    // The time counted in remote_hash_seconds is taken out, so that it does not pass for copy
    // time.
    const double seconds = platform::monotonic_seconds() - copy.start - copy.remote_hash_seconds;
    note_copy_figures({copy.total, seconds, copy.resumed ? copy.resumed_at : 0,
                       copy.streams_used, copy.connections_used});
    // Quiet alone still prints the report; only quiet together with the JSON report drops these
    // lines from stdout. The figures are noted above in either case.
    const bool only_json = settings.quiet && settings.report_json;
    if (!only_json) print_report(stdout, settings.action.c_str(), copy.total, seconds);
    if (copy.resumed && !only_json)
        std::printf("Resumed at %llu bytes\n", static_cast<unsigned long long>(copy.resumed_at));
    if (settings.verbose > 0) print_window_details(copy.sftp, copy.chunk, put, copy.in_flight);
    return complete ? exit_success : exit_incomplete;
}

namespace {

void print_local_failure(const Copy& copy, const char* what, int error) {
    std::fprintf(stderr, "%s %s: %s\n", what, visible_text(copy.local_name).c_str(),
                 std::strerror(error));
}

}  // namespace

// One write may take fewer bytes than asked, so the rest is offered again. A result of 0 counts as
// a failure, which keeps the loop from running forever.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const long written = platform::write_local(fd, data, size);
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

ssize_t read_at_pace(const Pace& pace, LIBSSH2_SFTP_HANDLE* handle, char* buffer,
                     std::size_t size) {
    // The full size is asked of the pace before the read, and what did not arrive is given back:
    // 32500 asked and 20000 read returns 12500, an error or the end of the file returns
    // everything.
    pace.wait_for(size);
    const ssize_t result = libssh2_sftp_read(handle, buffer, size);
    pace.unused(result > 0 ? size - static_cast<std::size_t>(result) : size);
    return result;
}

// Returns 0 once all bytes are taken, or libssh2's negative code, never a byte count. A write may
// accept only part of the data, so the loop goes on with the remainder.
ssize_t send_on(Copy& copy, LIBSSH2_SFTP_HANDLE* handle, const char* data, std::size_t size,
                int& write_calls) {
    while (size > 0) {
        const ssize_t result = libssh2_sftp_write(handle, data, size);
        if (result < 0) {
            clear_meter(copy.meter);
            std::printf("libssh2_sftp_write failed with code %d\n", static_cast<int>(result));
            return result;
        }
        // The counter belongs to the caller, so the line comes at every hundredth call across all
        // blocks. The meter is cleared before it and restored after it to keep the two from
        // mixing.
        if (++write_calls % 100 == 0) {
            make_way_for_line(copy.meter, stdout);
            progress_printf(stdout, "libssh2_sftp_write %d sent %d bytes\n", write_calls,
                            static_cast<int>(result));
            restore_after_line(copy.meter);
        }
        note_in_flight(copy.in_flight, handle);
        data += result;
        size -= static_cast<std::size_t>(result);
    }
    return 0;
}

void report_local_failure(Copy& copy, const char* what) {
    const int error = errno;  // clearing the meter may change it
    clear_meter(copy.meter);
    print_local_failure(copy, what, error);
}

// Both files are closed whatever happened before. A failed close matters only on the side that was
// written, local for a download and remote for an upload, and only if the copy was complete until
// then.
bool close_files(const Copy& copy, bool put, bool complete, LocalFile& local, RemoteFile& remote) {
    const bool local_closed = local.close();
    if (complete && !put && !local_closed) {
        // Reported before the remote file is closed, since that could change errno.
        print_local_failure(copy, "writing local file", errno);
        complete = false;
    }
    const bool remote_closed = remote.close();
    if (complete && put && !remote_closed) {
        std::fputs("Unable to close file with SFTP\n", stderr);
        print_sftp_reason(copy.session, copy.sftp, copy.remote_name);
        complete = false;
    }
    return complete;
}

// Without a partial file there is nothing to tell, and the result passes straight through. A
// complete copy that did not replace its target gets a different notice from one that was cut off.
bool replaced_or_kept(bool complete, bool replaced, const std::string& partial, KeptPartial kept,
                      bool put) {
    if (replaced || partial.empty()) return replaced;
    if (complete)
        print_complete_partial(partial, put);
    else
        print_kept_partial(partial, kept);
    return false;
}

// The size of bytes on entry is the length wanted. Only RangeRead::read means that all of it was
// filled; after the other results the tail holds no file data.
RangeRead read_remote_range(const Copy& copy, std::uint64_t offset, std::string& bytes) {
    // Moves the position of the copy's own handle, so a later read on it goes on from the end of
    // this range unless it seeks again.
    libssh2_sftp_seek64(copy.remote, offset);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t result =
            libssh2_sftp_read(copy.remote, bytes.data() + done, bytes.size() - done);
        if (result == 0) return RangeRead::ended;
        if (result < 0) {
            std::printf("libssh2_sftp_read with code %d\n", static_cast<int>(result));
            print_sftp_reason(copy.session, copy.sftp, copy.remote_name);
            return RangeRead::failed;
        }
        done += static_cast<std::size_t>(result);
    }
    return RangeRead::read;
}
