// The Windows half of the portability layer: Windows Sockets, the C runtime's
// low-level files through their wide (UTF-16) forms, the command line and the
// environment as UTF-16, the console.
#include "platform/platform.h"
#include "platform/command_line_split.h"
#include "platform/platform_internal.h"
#include "platform/windows_names.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <mstcpip.h>
#include <shellapi.h>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <sys/utime.h>
#include <windows.h>

namespace platform {

namespace {

// Invalid sequences become U+FFFD; the texts converted here come from the
// system or from conversions the other way, so none are expected.
std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
    return out;
}

std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

bool starts_with(std::wstring_view text, std::wstring_view start) {
    return text.substr(0, start.size()) == start;
}

// The name the wide functions get. One of MAX_PATH characters or more (less
// 12, the limit for a folder) only works in the \\?\ form, which must be
// absolute, backslash-separated and without . or .. parts: the full path gives
// all three.
std::wstring system_path(const char* path) {
    std::wstring name = wide(path);
    if (name.size() < MAX_PATH - 12 || starts_with(name, L"\\\\?\\") ||
        starts_with(name, L"\\\\.\\"))
        return name;
    const DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (size == 0) return name;
    std::wstring full(size, L'\0');
    full.resize(GetFullPathNameW(name.c_str(), size, full.data(), nullptr));
    if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string environment_variable(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return utf8(value);
}

// The system's error for a failed call on a file, as errno, for perror().
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME: return ENAMETOOLONG;
    default: return EIO;
    }
}

}  // namespace

// The UTF-16 command line split as Windows splits it. The C runtime's argv
// is the fallback should that fail.
Arguments::Arguments(int argc, char** argv) : argv_(argv) {
    int wide_count = 0;
    wchar_t** wide_argv = CommandLineToArgvW(GetCommandLineW(), &wide_count);
    if (wide_argv) {
        for (int i = 0; i < wide_count; ++i) texts_.push_back(utf8(wide_argv[i]));
        LocalFree(wide_argv);
        pointers_.resize(texts_.size());
        std::transform(texts_.begin(), texts_.end(), pointers_.begin(),
                       [](const std::string& text) { return text.c_str(); });
    } else {
        pointers_.assign(argv, argv + argc);
    }
}

namespace {

std::u16string as_u16(std::wstring_view text) { return {text.begin(), text.end()}; }

// The process list reads the command line that GetCommandLineW() points at.
// It is overwritten only where this program's own split of it agrees with
// the system's, so that a line split another way is never damaged.
void scrub_command_line(std::size_t index, std::size_t keep) {
    wchar_t* line = GetCommandLineW();
    std::u16string copy = as_u16(line);
    int wide_count = 0;
    wchar_t** wide_argv = CommandLineToArgvW(line, &wide_count);
    if (!wide_argv) return;
    const std::vector<SplitArgument> ours = split_windows_command_line(copy);
    bool agree = ours.size() == static_cast<std::size_t>(wide_count);
    for (int i = 0; agree && i < wide_count; ++i)
        agree = ours[static_cast<std::size_t>(i)].text == as_u16(wide_argv[i]);
    LocalFree(wide_argv);
    if (!agree || !scrub_windows_argument(copy, index, keep)) return;
    for (std::size_t i = 0; i < copy.size(); ++i) line[i] = static_cast<wchar_t>(copy[i]);
}

void scrub_text(char* text, std::size_t keep) {
    for (std::size_t i = 0; i < keep && *text; ++i) ++text;
    for (; *text; ++text) *text = 'x';
}

}  // namespace

// The converted copy and the C runtime's argv (when it starts the same way)
// hold the value too.
void Arguments::scrub(int index, std::size_t keep) {
    scrub_command_line(static_cast<std::size_t>(index), keep);
    if (texts_.empty()) {
        scrub_text(argv_[index], keep);
        return;
    }
    const std::string start = texts_[static_cast<std::size_t>(index)].substr(0, keep);
    scrub_text(texts_[static_cast<std::size_t>(index)].data(), keep);
    if (__argc > index && std::strncmp(argv_[index], start.c_str(), keep) == 0)
        scrub_text(argv_[index], keep);
}

namespace {

UINT console_code_page = 0;

void restore_console_code_page() { SetConsoleOutputCP(console_code_page); }

}  // namespace

// The C runtime writes bytes; a console shows them in its output code page.
void use_utf8_console() {
    console_code_page = GetConsoleOutputCP();
    if (console_code_page == 0 || console_code_page == CP_UTF8) return;
    if (SetConsoleOutputCP(CP_UTF8)) std::atexit(restore_console_code_page);
}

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

double measured_round_trip(socket_handle) { return 0; }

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

std::string socket_failure_text(long) { return detail::socket_error_text(WSAGetLastError()); }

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

void wait_for_sockets(const std::vector<SocketWait>& waits, int milliseconds) {
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    for (const SocketWait& wait : waits) {
        if (wait.read) FD_SET(wait.socket, &readable);
        if (wait.write) FD_SET(wait.socket, &writable);
    }
    timeval limit{milliseconds / 1000, milliseconds % 1000 * 1000};
    select(0, &readable, &writable, nullptr, &limit);
}

int open_local_for_reading(const char* path) {
    return _wopen(system_path(path).c_str(), _O_RDONLY | _O_BINARY);
}

// Windows keeps only the owner's write bit, as the read-only attribute.
int open_local_for_writing(const char* path, unsigned long mode) {
    const int permissions = (mode & 0200) ? _S_IREAD | _S_IWRITE : _S_IREAD;
    return _wopen(system_path(path).c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY,
                  permissions);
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
    // No owner in the C runtime's status, and its group and other bits copy
    // the owner's: a file's access is its ACL's.
    info.own = true;
    info.others_may_write = false;
    info.others_have_access = false;
    info.links = static_cast<std::uint64_t>(status.st_nlink);
    info.mtime_seconds = static_cast<std::int64_t>(status.st_mtime);
    info.mtime_nanoseconds = 0;
    info.atime_seconds = static_cast<std::int64_t>(status.st_atime);
    return true;
}

bool set_local_times(int fd, std::int64_t access_time, std::int64_t modify_time) {
    __utimbuf64 times{access_time, modify_time};
    return _futime64(fd, &times) == 0;
}

// The C runtime's stat refuses a folder named with a trailing separator
// ("dl\\"), which POSIX's takes: such a path is examined again without its
// trailing separators, and must then be a folder, as on POSIX.
bool local_path_info(const char* path, LocalPathInfo& info) {
    info = {};
    struct _stat64 status;
    if (_wstat64(system_path(path).c_str(), &status) != 0) {
        const int error = errno;
        std::string folder(path);
        while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
        if (folder.empty() || folder.size() == std::strlen(path) || folder.back() == ':')
            return error == ENOENT;
        if (_wstat64(system_path(folder.c_str()).c_str(), &status) != 0) return errno == ENOENT;
        if ((status.st_mode & _S_IFMT) != _S_IFDIR) {
            errno = ENOTDIR;
            return false;
        }
    }
    info.exists = true;
    info.regular = (status.st_mode & _S_IFMT) == _S_IFREG;
    info.directory = (status.st_mode & _S_IFMT) == _S_IFDIR;
    info.mode = status.st_mode & 0777;
    info.size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

std::string local_name_problem(std::string_view name) { return windows_name_problem(name); }

// local_path_info reports no links on Windows, so a path names its own file.
std::string resolved_link(const char* path) { return path; }

int create_private_file(const char* path) {
    return _wopen(system_path(path).c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY,
                  _S_IREAD | _S_IWRITE);
}

int open_existing_file(const char* path, bool write) {
    return _wopen(system_path(path).c_str(), (write ? _O_RDWR : _O_RDONLY) | _O_BINARY);
}

// No pread in the C runtime: the position is put back afterwards, as pread
// leaves it.
long read_local_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    const __int64 position = _telli64(fd);
    if (position < 0 || _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
    std::size_t done = 0;
    bool failed = false;
    while (done < size) {
        const int n = _read(fd, static_cast<char*>(buffer) + done,
                            static_cast<unsigned>(size - done));
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (_lseeki64(fd, position, SEEK_SET) < 0 || failed) return -1;
    return static_cast<long>(done);
}

bool write_local_at(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
    const __int64 position = _telli64(fd);
    if (position < 0 || _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return false;
    std::size_t done = 0;
    while (done < size) {
        const int n = _write(fd, static_cast<const char*>(buffer) + done,
                             static_cast<unsigned>(size - done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return _lseeki64(fd, position, SEEK_SET) >= 0 && done == size;
}

bool cut_local(int fd, std::uint64_t size) {
    return _chsize_s(fd, static_cast<__int64>(size)) == 0;
}

bool is_disk_full(int error) { return error == ENOSPC; }

bool seek_local(int fd, std::uint64_t offset) {
    return _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0;
}

// Only the owner's write bit exists, as the read-only attribute, and Windows
// sets it through the name; a partial file stays writable until renamed.
bool set_local_mode(int, unsigned long) { return true; }

unsigned long creation_mask() { return 0; }

bool remove_local(const char* path) { return _wunlink(system_path(path).c_str()) == 0; }

bool may_write_local(const char* path, bool) {
    return _waccess(system_path(path).c_str(), 2) == 0;
}

bool replace_local(const char* from, const char* to) {
    if (MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING) != 0)
        return true;
    errno = errno_of(GetLastError());
    return false;
}

void ignore_broken_pipe() {}

std::string home_folder() { return environment_variable(L"USERPROFILE"); }

std::string in_home(const std::string& home, std::string_view relative) {
    std::string path = home;
    if (path.empty() || path.back() != '\\') path += '\\';
    for (const char c : relative) path += c == '/' ? '\\' : c;
    return path;
}

std::vector<std::string> more_known_hosts_files(const std::string&) {
    const std::string program_data = environment_variable(L"PROGRAMDATA");
    if (program_data.empty()) return {};
    return {in_home(program_data, "ssh/ssh_known_hosts")};
}

bool make_private_directory(const std::string& path) {
    return _wmkdir(system_path(path.c_str()).c_str()) == 0 || errno == EEXIST;
}

bool append_to_private_file(const std::string& path, std::string_view text) {
    const int fd = _wopen(system_path(path.c_str()).c_str(),
                          _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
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

// A line typed on the console, read as UTF-16 (the C runtime would give it in
// the console's code page), with fgets()'s rules: the line end kept, at most
// size - 1 bytes, cut at a whole character; the rest of a longer line is
// dropped. Null when nothing came.
char* read_console_line(HANDLE console, char* buffer, int size) {
    std::wstring line;
    wchar_t c = 0;
    DWORD got = 0;
    while (ReadConsoleW(console, &c, 1, &got, nullptr) != 0 && got == 1) {
        line += c;
        if (c == L'\n') break;
    }
    if (line.empty() || size < 1) return nullptr;
    const std::string text = utf8(line);
    std::size_t length = text.size();
    if (length > static_cast<std::size_t>(size - 1)) {
        length = static_cast<std::size_t>(size - 1);
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return buffer;
}

HANDLE console_of(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

}  // namespace

char* read_terminal_line(char* buffer, int size, std::FILE* terminal) {
    const HANDLE console = console_of(terminal);
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode) == 0) return std::fgets(buffer, size, terminal);
    return read_console_line(console, buffer, size);
}

char* read_line_without_echo(char* buffer, int size, std::FILE* terminal) {
    const HANDLE console = console_of(terminal);
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode) == 0) return std::fgets(buffer, size, terminal);
    quiet_console = console;
    echo_mode = mode;
    SetConsoleCtrlHandler(restore_echo, TRUE);
    SetConsoleMode(console, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    char* line = read_console_line(console, buffer, size);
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
