// The Windows half of the portability layer: Windows Sockets, the C runtime's
// low-level files, the console.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <mstcpip.h>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <windows.h>

namespace platform {

// The C runtime reserves descriptors 0 to 2 even without a console, but one
// closed by the parent is reused by the next _open.
void fill_closed_standard_streams() {
    int null_device = -1;
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) != -1 || errno != EBADF) continue;
        if (null_device < 0) null_device = _open("NUL", _O_RDWR | _O_BINARY);
        if (null_device < 0) return;
        if (null_device != fd) _dup2(null_device, fd);
    }
    if (null_device > 2) _close(null_device);
}

void unbuffer_standard_error() { std::setvbuf(stderr, nullptr, _IONBF, 0); }

void line_buffer_standard_output() { std::setvbuf(stdout, nullptr, _IONBF, 0); }

void start_sockets() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 0), &data);
}

void close_socket(socket_handle socket) { closesocket(socket); }

// Windows sends 10 probes, here 4 seconds apart.
void enable_keepalive(socket_handle socket) {
    tcp_keepalive settings{1, 20000, 4000};
    DWORD returned = 0;
    WSAIoctl(socket, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned,
             nullptr, nullptr);
}

void shut_down_socket(socket_handle socket) { shutdown(socket, SD_BOTH); }

// Windows' switch for this (SIO_TCP_SET_ACK_FREQUENCY) is missing from the
// MinGW headers this build uses; acknowledgements stay as the system has them.
void acknowledge_now(socket_handle) {}

namespace {

// The system's message without its closing period, blanks and line break, so
// that it reads like strerror's.
std::string trimmed(std::string message) {
    const std::string_view trailing = " .\r\n";
    while (!message.empty() && trailing.find(message.back()) != std::string_view::npos)
        message.pop_back();
    return message;
}

}  // namespace

int detail::last_socket_error() { return WSAGetLastError(); }

std::string detail::socket_error_text(int code) {
    char text[512] = "";
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    const std::string message = trimmed(std::string(text, length));
    return message.empty() ? "socket error " + std::to_string(code) : message;
}

std::string detail::resolver_error_text(int code) { return trimmed(gai_strerrorA(code)); }

bool detail::set_blocking(socket_handle socket, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

bool detail::connect_in_progress(int code) { return code == WSAEWOULDBLOCK; }

// select rather than WSAPoll: before Windows 10 2004, WSAPoll never reports a
// connect that failed, so a refused address would wait out the whole limit.
// A failed connect shows in the exception set.
void detail::wait_for_connects(const std::vector<socket_handle>& sockets, int milliseconds,
                               std::vector<bool>& ended) {
    fd_set connected, failed;
    FD_ZERO(&connected);
    FD_ZERO(&failed);
    for (const socket_handle socket : sockets) {
        FD_SET(socket, &connected);
        FD_SET(socket, &failed);
    }
    timeval wait{milliseconds / 1000, milliseconds % 1000 * 1000};
    const int ready = select(0, nullptr, &connected, &failed, &wait);
    ended.assign(sockets.size(), false);
    for (std::size_t i = 0; ready > 0 && i < sockets.size(); ++i)
        ended[i] = FD_ISSET(sockets[i], &connected) || FD_ISSET(sockets[i], &failed);
}

int open_local_for_reading(const char* path) {
    return _open(path, _O_RDONLY | _O_BINARY);
}

// Windows keeps only the owner's write bit, as the read-only attribute.
int open_local_for_writing(const char* path, unsigned long mode) {
    const int permissions = (mode & 0200) ? _S_IREAD | _S_IWRITE : _S_IREAD;
    return _open(path, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, permissions);
}

long read_local(int fd, void* buffer, std::size_t size) {
    return _read(fd, buffer, static_cast<unsigned>(size));
}

long write_local(int fd, const void* buffer, std::size_t size) {
    return _write(fd, buffer, static_cast<unsigned>(size));
}

bool close_local(int fd) { return _close(fd) == 0; }

bool local_file_info(int fd, LocalFileInfo& info) {
    struct _stat64 status;
    if (_fstat64(fd, &status) != 0) return false;
    info.mode = status.st_mode & 0777;
    info.size = static_cast<std::uint64_t>(status.st_size);
    info.regular = (status.st_mode & _S_IFMT) == _S_IFREG;
    return true;
}

bool local_path_info(const char* path, LocalPathInfo& info) {
    info = {};
    struct _stat64 status;
    if (_stat64(path, &status) != 0) return errno == ENOENT;
    info.exists = true;
    info.regular = (status.st_mode & _S_IFMT) == _S_IFREG;
    info.mode = status.st_mode & 0777;
    info.size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

// local_path_info reports no links on Windows, so a path names its own file.
std::string resolved_link(const char* path) { return path; }

int create_private_file(const char* path) {
    return _open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

int open_existing_for_writing(const char* path) { return _open(path, _O_RDWR | _O_BINARY); }

bool seek_local(int fd, std::uint64_t offset) {
    return _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0;
}

// Only the owner's write bit exists, as the read-only attribute, and Windows
// sets it through the name; a partial file stays writable until renamed.
bool set_local_mode(int, unsigned long) { return true; }

unsigned long creation_mask() { return 0; }

bool remove_local(const char* path) { return _unlink(path) == 0; }

bool replace_local(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

void ignore_broken_pipe() {}

std::string home_folder() {
    const char* home = std::getenv("USERPROFILE");
    return home ? home : "";
}

std::vector<std::string> more_known_hosts_files(const std::string&) {
    const char* program_data = std::getenv("PROGRAMDATA");
    if (!program_data || !*program_data) return {};
    return {std::string(program_data) + "\\ssh\\ssh_known_hosts"};
}

bool make_private_directory(const std::string& path) {
    return _mkdir(path.c_str()) == 0 || errno == EEXIST;
}

bool append_to_private_file(const std::string& path, std::string_view text) {
    const int fd = _open(path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY,
                         _S_IREAD | _S_IWRITE);
    if (fd < 0) return false;
    const __int64 length = _lseeki64(fd, 0, SEEK_END);
    char last = '\n';
    if (length > 0 && (_lseeki64(fd, length - 1, SEEK_SET) < 0 || _read(fd, &last, 1) != 1)) {
        _close(fd);
        return false;
    }
    // Appended rather than "literal" + std::string, on which an optimising
    // GCC 12 gives a false -Wrestrict warning in the 32-bit build.
    std::string line(last == '\n' ? "" : "\n");
    line += text;
    const int written = _write(fd, line.data(), static_cast<unsigned>(line.size()));
    if (written >= 0 && static_cast<std::size_t>(written) == line.size()) return _close(fd) == 0;
    if (length >= 0) _chsize_s(fd, length);
    _close(fd);
    return false;
}

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

namespace {

bool is_console(std::FILE* stream) {
    DWORD mode = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

// A process has at most one console.
bool same_terminal(std::FILE* a, std::FILE* b) { return is_console(a) && is_console(b); }

void scrub_argument(char*) {}

namespace {

// The console and its mode while echo is off, for the control handler below.
HANDLE quiet_console = INVALID_HANDLE_VALUE;
DWORD echo_mode = 0;

// Runs on a thread of its own on Ctrl-C, Ctrl-Break or the console closing:
// puts echo back and declines, so the default handler still ends the process.
// A console has no quit or suspend key (POSIX's Ctrl-\ and Ctrl-Z), so these
// are all the events that end a read.
BOOL WINAPI restore_echo(DWORD) {
    SetConsoleMode(quiet_console, echo_mode);
    return FALSE;
}

}  // namespace

char* read_line_without_echo(char* buffer, int size, std::FILE* terminal) {
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(terminal)));
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode) == 0) return std::fgets(buffer, size, terminal);
    quiet_console = console;
    echo_mode = mode;
    SetConsoleCtrlHandler(restore_echo, TRUE);
    SetConsoleMode(console, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    char* line = std::fgets(buffer, size, terminal);
    SetConsoleMode(console, mode);
    SetConsoleCtrlHandler(restore_echo, FALSE);
    return line;
}

namespace {

std::string signal_line;
std::atomic<bool> holding{false};
std::atomic<bool> held{false};

// Runs on a thread of its own; declines, so the default handler still ends
// the process. A held event is only noted (closing the console still ends
// the process once the handler returns).
BOOL WINAPI write_signal_line(DWORD) {
    if (holding) {
        held = true;
        return TRUE;
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), signal_line.data(),
              static_cast<DWORD>(signal_line.size()), &written, nullptr);
    return FALSE;
}

}  // namespace

void write_on_ending_signal(std::string line) {
    signal_line = std::move(line);
    SetConsoleCtrlHandler(write_signal_line, TRUE);
}

void forget_ending_signal_line() { SetConsoleCtrlHandler(write_signal_line, FALSE); }

void hold_ending_signals(bool hold) { holding = hold; }

bool ending_signal_pending() { return held; }

// The status the console's default handler ends a process with.
void end_by_held_signal() {
    if (!held) return;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), signal_line.data(),
              static_cast<DWORD>(signal_line.size()), &written, nullptr);
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace platform
