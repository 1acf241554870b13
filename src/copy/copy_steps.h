// The steps a download and an upload share: the files each owns, the record
// of one copy, its timing and report, and how the copy ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "cli/settings.h"
#include "copy/kept_times.h"
#include "copy/pace.h"
#include "copy/progress_meter.h"
#include "copy/transfer_details.h"
#include "partials/partial_notice.h"
#include "partials/source_identity.h"
#include "verify/hash_algorithm.h"
#include "verify/hash_feed.h"

struct LocalFile {
    int fd = -1;
    LocalFile() = default;
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    ~LocalFile() { close(); }
    // False when the system reported an error, with errno set.
    bool close();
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
    bool close();
};

// What is known of the source before the copy: the permission bits a new
// target gets, the size for the progress meter, what tells a resume whether
// the source is still the one a partial file was started from, and the
// times -preserve:1 keeps.
struct Source {
    unsigned long mode = 0666;
    bool size_known = false;
    std::uint64_t size = 0;
    std::optional<SourceIdentity> identity;
    SourceTimes times{};
};

// What one copy works with; the loops add to `total`.
struct Copy {
    LIBSSH2_SESSION* session;
    // The further connections' sessions (-connections:M), logged in and
    // blocking, which the streams are spread over; empty for one connection.
    std::vector<LIBSSH2_SESSION*> more_sessions;
    LIBSSH2_SFTP* sftp;
    LIBSSH2_SFTP_HANDLE* remote;
    std::string remote_name;        // the remote file written or read, for reasons
    int local = -1;
    std::string local_name{};       // the local file read or written, for reasons
    std::size_t chunk = 0;
    std::FILE* terminal = nullptr;  // where the progress meter goes; nullptr for none
    bool size_known = false;
    std::uint64_t size = 0;
    double start = 0;               // monotonic seconds when the timed part began
    std::uint64_t total = 0;
    ProgressMeter meter{};
    InFlight in_flight{};
    bool resumed = false;
    std::uint64_t resumed_at = 0;  // bytes an earlier run had copied
    bool disk_full = false;        // a local write failed for want of room
    // The server closed the connection when asked for a further channel,
    // before any data went over several streams: a new connection can make
    // the copy over this many streams (0: not so).
    std::size_t again_over = 0;
    // -verify:1: the local digests while the bytes pass (none without it),
    // their algorithms, and their results after the last byte.
    std::unique_ptr<HashFeed> hash{};
    std::vector<HashAlgorithm> hash_algorithms{};
    std::vector<std::string> local_digests{};
    bool local_unreadable = false;  // bytes that did not pass in order could not be read back
    std::optional<HashAlgorithm> check_file{};  // what the server's check-file extension is asked for
    double remote_hash_seconds = 0;  // the server's digest: not part of the copy's time
    Pace pace{};                   // -limit: the budget every stream takes from
    int streams_used = 1;          // that carried the copy, for -report:json
    int connections_used = 1;
};

// "Unable to open file with SFTP" and the server's reason, naming the path
// asked for; the exit status.
int report_remote_open_failure(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                               const std::string& path);

// Starts the clock: the timed part begins once the remote file is open.
Copy start_copy(LIBSSH2_SESSION* session, const std::vector<LIBSSH2_SESSION*>& more_sessions,
                LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* remote, const std::string& remote_name,
                const Settings& settings, const Source& source);
// An earlier run's bytes are not copied again: the meter counts the rest.
void note_resume(Copy& copy, bool resumed, std::uint64_t offset);
// Stops the clock and prints the report (with -q:1 and -report:json only the
// JSON line, at the end of the run); returns the exit status.
int finish_copy(Copy& copy, const Settings& settings, bool put, bool complete);

// A write may take fewer bytes than asked; the rest is written again.
bool write_all(int fd, const char* data, std::size_t size);

// One blocking read of up to `size` bytes once the pace allows them; what it
// did not bring is left to the next.
ssize_t read_at_pace(const Pace& pace, LIBSSH2_SFTP_HANDLE* handle, char* buffer,
                     std::size_t size);

// Sends one chunk on the handle with as many write calls as the library needs
// to take it, printing the line of every 100th call. Returns 0, or the failed
// call's negative code after its "failed with code" line.
ssize_t send_on(Copy& copy, LIBSSH2_SFTP_HANDLE* handle, const char* data, std::size_t size,
                int& write_calls);

// "WHAT NAME: " and errno's description, on a clean line; NAME is the local
// file, made safe for a terminal.
void report_local_failure(Copy& copy, const char* what);

// Closes the local file, then the remote one. A close that fails after an
// otherwise complete copy fails the copy: a download's data may not have
// reached the disk, and an upload's server may not have stored it (a failed
// write can show only there). After a failed copy the reason was given already.
bool close_files(const Copy& copy, bool put, bool complete, LocalFile& local, RemoteFile& remote);

// A copy that stopped keeps its partial file, and says what -resume:1 makes
// of it; one that was complete but could not take the target's place says
// that the file holds the whole copy.
bool replaced_or_kept(bool complete, bool replaced, const std::string& partial, KeptPartial kept,
                      bool put);

// Reads bytes.size() bytes of the remote file from `offset` on; the server's
// refusal is said (failed), a file that ends before is not (ended).
enum class RangeRead { read, ended, failed };
RangeRead read_remote_range(const Copy& copy, std::uint64_t offset, std::string& bytes);
