#include "transfer/sftp_transfer.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <libssh2_sftp.h>

#include "platform/platform.h"
#include "session/exit_status.h"
#include "transfer/report.h"

namespace {

struct LocalFile {
    int fd = -1;
    LocalFile() = default;
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    ~LocalFile() { close(); }
    void close() {
        if (fd >= 0) platform::close_local(fd);
        fd = -1;
    }
};

struct RemoteFile {
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    RemoteFile() = default;
    RemoteFile(const RemoteFile&) = delete;
    RemoteFile& operator=(const RemoteFile&) = delete;
    ~RemoteFile() { close(); }
    void close() {
        if (handle) libssh2_sftp_close_handle(handle);
        handle = nullptr;
    }
};

[[noreturn]] void end_with_local_open_failure() {
    std::perror("opening local file");
    std::exit(exit_local_file);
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

bool download(LIBSSH2_SFTP_HANDLE* remote, int local, std::size_t chunk, std::uint64_t& total) {
    std::vector<char> buffer(chunk);
    ssize_t result;
    bool written = true;
    while ((result = libssh2_sftp_read(remote, buffer.data(), chunk)) > 0) {
        if (!write_all(local, buffer.data(), static_cast<std::size_t>(result))) {
            std::perror("writing local file");
            written = false;
            break;
        }
        total += static_cast<std::uint64_t>(result);
    }
    std::printf("libssh2_sftp_read with code %d\n", static_cast<int>(result));
    return written && result == 0;
}

// Sends one chunk with as many write calls as the library needs to take it.
bool send_chunk(LIBSSH2_SFTP_HANDLE* remote, const char* data, std::size_t size,
                int& write_calls) {
    while (size > 0) {
        const ssize_t result = libssh2_sftp_write(remote, data, size);
        if (result < 0) {
            std::printf("libssh2_sftp_write failed with code %d\n", static_cast<int>(result));
            return false;
        }
        if (++write_calls % 100 == 0)
            std::printf("libssh2_sftp_write %d sent %d bytes\n", write_calls,
                        static_cast<int>(result));
        data += result;
        size -= static_cast<std::size_t>(result);
    }
    return true;
}

bool upload(LIBSSH2_SFTP_HANDLE* remote, int local, std::size_t chunk, std::uint64_t& total) {
    std::printf("Using output buffer size of %d bytes\n", static_cast<int>(chunk));
    std::vector<char> buffer(chunk);
    int write_calls = 0;
    for (;;) {
        const long count = platform::read_local(local, buffer.data(), chunk);
        if (count == 0) return true;
        if (count < 0) {
            std::perror("reading local file");
            return false;
        }
        total += static_cast<std::uint64_t>(count);
        if (!send_chunk(remote, buffer.data(), static_cast<std::size_t>(count), write_calls))
            return false;
    }
}

// Opened before the remote file, so that a missing local file touches nothing
// on the server; the new remote file gets the local file's permission bits.
void open_upload_source(const Settings& settings, LocalFile& local, unsigned long& mode) {
    local.fd = platform::open_local_for_reading(settings.localfile.c_str());
    if (local.fd < 0) end_with_local_open_failure();
    if (!platform::local_permissions(local.fd, mode)) mode = 0600;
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
        return exit_sftp_failed;
    }
    LocalFile local;
    unsigned long mode = 0777;
    if (put) open_upload_source(settings, local, mode);

    std::fputs("libssh2_sftp_open()!\n", stderr);
    const unsigned long flags = put ? LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC
                                    : LIBSSH2_FXF_READ;
    RemoteFile remote;
    remote.handle = libssh2_sftp_open_ex(sftp, settings.remotepath.c_str(),
                                         static_cast<unsigned int>(settings.remotepath.size()),
                                         flags, static_cast<long>(mode), LIBSSH2_SFTP_OPENFILE);
    if (!remote.handle) {
        std::fputs("Unable to open file with SFTP\n", stderr);
        local.close();
        libssh2_sftp_shutdown(sftp);
        return exit_sftp_failed;
    }
    std::fputs("libssh2_sftp_open() succeeded.\n", stderr);

    const double start = platform::monotonic_seconds();
    std::uint64_t total = 0;
    bool complete = false;
    if (settings.action == "get") {
        local.fd = platform::open_local_for_writing(settings.localfile.c_str());
        if (local.fd < 0) end_with_local_open_failure();
        complete = download(remote.handle, local.fd, chunk_size(settings.buffersize, download_chunk), total);
    } else if (put) {
        complete = upload(remote.handle, local.fd, chunk_size(settings.buffersize, upload_chunk), total);
    } else {
        std::puts("action must be get or put.");
        std::exit(exit_usage);
    }
    local.close();
    remote.close();
    const double seconds = platform::monotonic_seconds() - start;

    print_report(stdout, settings.action.c_str(), total, seconds);
    libssh2_sftp_shutdown(sftp);
    return complete ? exit_success : exit_incomplete;
}
