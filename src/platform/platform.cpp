/*
 * Wraps the system calls for sockets, local files, the home folder and the terminal in one set of
 * functions, written twice: _WIN32 picks the half that is compiled. The code after the two halves
 * is shared and calls into them, as connect_to_host does for its error texts and to close a
 * socket. On Windows start_sockets has to run before any other socket call. Reading a line without
 * echo keeps the terminal and its old mode in globals, because a signal or control handler gets no
 * other data, so only one such read may run at a time.
 */
#include "platform/platform.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>
#else
#include <csignal>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace platform {

#ifdef _WIN32

void unbuffer_standard_error() { std::setvbuf(stderr, nullptr, _IONBF, 0); }

void start_sockets() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 0), &data);
}

void close_socket(socket_handle socket) { closesocket(socket); }

// Windows sends 10 probes, here 4 seconds apart.
void enable_keepalive(socket_handle socket) {
    // Switched on, with both times in milliseconds: a silent peer is given up after about 20 + 10
    // * 4 = 60 seconds.
    tcp_keepalive settings{1, 20000, 4000};
    DWORD returned = 0;
    WSAIoctl(socket, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned,
             nullptr, nullptr);
}

void shut_down_socket(socket_handle socket) { shutdown(socket, SD_BOTH); }

namespace {

// The system's message without its closing period, blanks and line break, so
// that it reads like strerror's.
std::string trimmed(std::string message) {
    const std::string_view trailing = " .\r\n";
    // "Access is denied.\r\n" loses the line feed, the carriage return and the period, one per
    // turn; a text of nothing but these ends up empty.
    while (!message.empty() && trailing.find(message.back()) != std::string_view::npos)
        message.pop_back();
    return message;
}

std::string socket_error_text() {
    // Read before anything else, since a later call may replace the thread's last error.
    const int code = WSAGetLastError();
    char text[512] = "";
    // IGNORE_INSERTS leaves placeholders such as %1 in the message alone, as no values are passed
    // for them. On failure the length is 0, so the text is empty and the number is shown instead,
    // as in "socket error 10061".
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    const std::string message = trimmed(std::string(text, length));
    return message.empty() ? "socket error " + std::to_string(code) : message;
}

std::string resolver_error_text(int code) { return trimmed(gai_strerrorA(code)); }

}  // namespace

int open_local_for_reading(const char* path) {
    // Without _O_BINARY the C runtime would turn CR LF into LF and take a Ctrl-Z byte for the end
    // of the file.
    return _open(path, _O_RDONLY | _O_BINARY);
}

// Windows keeps only the owner's write bit, as the read-only attribute.
int open_local_for_writing(const char* path, unsigned long mode) {
    // Octal 0200 is the owner's write bit: 0644 creates a writable file, 0444 a read-only one.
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

std::string home_folder() {
    const char* home = std::getenv("USERPROFILE");
    return home ? home : "";
}

bool make_private_directory(const std::string& path) {
    return _mkdir(path.c_str()) == 0 || errno == EEXIST;
}

bool append_to_private_file(const std::string& path, std::string_view text) {
    // Reading is asked for too, because the last byte is looked at before the text is appended.
    const int fd = _open(path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY,
                         _S_IREAD | _S_IWRITE);
    if (fd < 0) return false;
    // The length before the write serves twice: to find the last byte, and to cut the file back if
    // the write falls short.
    const __int64 length = _lseeki64(fd, 0, SEEK_END);
    // Starts as a newline so that an empty file gets no blank first line.
    char last = '\n';
    // These calls move the file position, which does no harm: _O_APPEND moves it to the end again
    // before the write.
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
    // A length of -1 means the seek failed, and then there is no old size to go back to.
    if (length >= 0) _chsize_s(fd, length);
    _close(fd);
    return false;
}

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

void scrub_argument(char*) {}

namespace {

// The console and its mode while echo is off, for the control handler below.
HANDLE quiet_console = INVALID_HANDLE_VALUE;
DWORD echo_mode = 0;

// Runs on a thread of its own on Ctrl-C, Ctrl-Break or the console closing:
// puts echo back and declines, so the default handler still ends the process.
BOOL WINAPI restore_echo(DWORD) {
    SetConsoleMode(quiet_console, echo_mode);
    return FALSE;
}

}  // namespace

char* read_line_without_echo(char* buffer, int size, std::FILE* terminal) {
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(terminal)));
    DWORD mode = 0;
    // Fails when the input is not a console, for instance a pipe or a file; there is no echo to
    // turn off then, so the line is read plainly.
    if (GetConsoleMode(console, &mode) == 0) return std::fgets(buffer, size, terminal);
    // The handler reads both globals on another thread, so they are filled before it is
    // registered.
    quiet_console = console;
    echo_mode = mode;
    SetConsoleCtrlHandler(restore_echo, TRUE);
    SetConsoleMode(console, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    char* line = std::fgets(buffer, size, terminal);
    // Echo comes back before the handler goes, so that there is no moment with echo off and nobody
    // to restore it.
    SetConsoleMode(console, mode);
    SetConsoleCtrlHandler(restore_echo, FALSE);
    return line;
}

#else

void unbuffer_standard_error() {}

void start_sockets() {}

void close_socket(socket_handle socket) { close(socket); }

// 4 probes 10 seconds apart; systems without the Linux options keep their own
// (longer) times.
void enable_keepalive(socket_handle socket) {
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
    // A silent peer is given up after about 20 + 4 * 10 = 60 seconds, close to the Windows timing.
    const int idle = 20, interval = 10, count = 4;
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

void shut_down_socket(socket_handle socket) { shutdown(socket, SHUT_RDWR); }

namespace {

std::string socket_error_text() { return std::strerror(errno); }

std::string resolver_error_text(int code) {
#ifdef EAI_SYSTEM
    // This code only says that a system call failed; the actual reason is in errno, which must not
    // have changed since getaddrinfo returned.
    if (code == EAI_SYSTEM) return std::strerror(errno);
#endif
    return gai_strerror(code);
}

}  // namespace

int open_local_for_reading(const char* path) { return open(path, O_RDONLY); }

int open_local_for_writing(const char* path, unsigned long mode) {
    // The mask drops the set-user-ID, set-group-ID and sticky bits. The mode counts only when the
    // file is created; an existing one keeps its own.
    return open(path, O_RDWR | O_CREAT | O_TRUNC, static_cast<mode_t>(mode & 0777));
}

// A signal that arrives before any data is read only repeats the call. The result may be less than
// size, and 0 means the end of the file.
long read_local(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

// Only an interrupted call is repeated; after a short write the caller gets the smaller count and
// has to send the rest itself.
long write_local(int fd, const void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = write(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

// Not retried on EINTR: Linux has released the descriptor by then.
bool close_local(int fd) { return close(fd) == 0; }

bool local_file_info(int fd, LocalFileInfo& info) {
    struct stat status;
    if (fstat(fd, &status) != 0) return false;
    info.mode = status.st_mode & 0777;
    info.size = static_cast<std::uint64_t>(status.st_size);
    info.regular = (status.st_mode & S_IFMT) == S_IFREG;
    return true;
}

std::string home_folder() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset, and the passwd entry is used.
    if (home && *home) return home;
    const passwd* account = getpwuid(getuid());
    // The entry is null when the user ID has none, as can happen in containers.
    return account && account->pw_dir ? account->pw_dir : "";
}

bool make_private_directory(const std::string& path) {
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool append_to_private_file(const std::string& path, std::string_view text) {
    // Write access alone would not do, since pread below needs to read. O_CLOEXEC keeps the
    // descriptor out of programs started by this process.
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat status;
    char last = '\n';
    // pread takes its own offset and is skipped for an empty file, where last stays a newline and
    // no extra one is added.
    if (fstat(fd, &status) != 0 ||
        (status.st_size > 0 && pread(fd, &last, 1, status.st_size - 1) != 1)) {
        close(fd);
        return false;
    }
    // To a file ending in "abc" the text "def" is added as "\ndef"; after "abc\n" it is added as
    // it is.
    const std::string line = (last == '\n' ? "" : "\n") + std::string(text);
    // One write: O_APPEND puts it whole at the end, after any other writer's.
    const ssize_t written = write(fd, line.data(), line.size());
    if (written >= 0 && static_cast<std::size_t>(written) == line.size()) return close(fd) == 0;
    // Cut back so no torn line stays; should that fail too, nothing more can be done.
    [[maybe_unused]] const int cut = ftruncate(fd, status.st_size);
    close(fd);
    return false;
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

void scrub_argument(char* text) {
    // Stops at the terminating zero and keeps it, so the length stays the same. The text has to be
    // writable memory.
    for (; *text; ++text) *text = 'x';
}

namespace {

// The terminal and its mode while echo is off, for the signal handler below.
int quiet_terminal = -1;
// The handler may run as soon as it is installed, so this and the descriptor have to be set before
// that.
termios echo_mode{};

const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};
// Entry i belongs to ending_signals[i]; catch_ending_signals fills it and release_ending_signals
// puts it back.
struct sigaction previous_actions[std::size(ending_signals)];

// Async-signal-safe: puts echo back, then lets the signal end the process as
// it would have (it is blocked here and delivered once the handler returns).
void restore_echo_and_reraise(int number) {
    tcsetattr(quiet_terminal, TCSANOW, &echo_mode);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(number, &default_action, nullptr);
    raise(number);
}

// Signals that are ignored (nohup) stay ignored.
void catch_ending_signals() {
    struct sigaction action {};
    action.sa_handler = restore_echo_and_reraise;
    sigemptyset(&action.sa_mask);
    // All three are blocked while the handler runs, so a second one cannot interrupt it halfway.
    for (const int number : ending_signals) sigaddset(&action.sa_mask, number);
    for (std::size_t i = 0; i < std::size(ending_signals); ++i) {
        // Saved for ignored signals as well, because the release step restores every entry without
        // asking which were replaced.
        sigaction(ending_signals[i], nullptr, &previous_actions[i]);
        if (previous_actions[i].sa_handler != SIG_IGN)
            sigaction(ending_signals[i], &action, nullptr);
    }
}

// Call it only after catch_ending_signals, which stores the actions restored here.
void release_ending_signals() {
    for (std::size_t i = 0; i < std::size(ending_signals); ++i)
        sigaction(ending_signals[i], &previous_actions[i], nullptr);
}

}  // namespace

char* read_line_without_echo(char* buffer, int size, std::FILE* terminal) {
    const int fd = fileno(terminal);
    termios saved{};
    // Fails when the stream is no terminal, and the line is then read plainly.
    if (tcgetattr(fd, &saved) != 0) return std::fgets(buffer, size, terminal);
    quiet_terminal = fd;
    echo_mode = saved;
    // Between saving the mode and turning echo off: a signal at any point from here on finds a
    // mode to restore.
    catch_ending_signals();
    termios quiet = saved;
    // Only the echo bit goes. Line editing and Ctrl-C keep working, so fgets still gets a finished
    // line.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSANOW, &quiet);
    char* line = std::fgets(buffer, size, terminal);
    // Echo first, handlers second: in the other order a signal in between could end the process
    // with echo still off.
    tcsetattr(fd, TCSANOW, &saved);
    release_ending_signals();
    return line;
}

#endif

namespace {

// The options of every socket, set before it connects. TCP_NODELAY: Nagle's
// algorithm stalls SFTP's request/reply exchange behind delayed
// acknowledgements.
void set_socket_options(socket_handle socket) {
    const int on = 1;
    // Winsock declares the option value as const char*, POSIX as const void*; the cast suits both.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

std::string numeric_address(const addrinfo& address) {
    char text[NI_MAXHOST] = "";
    // NI_NUMERICHOST formats the address without asking a name server, so building an error text
    // does not wait for the network.
    if (getnameinfo(address.ai_addr, static_cast<socklen_t>(address.ai_addrlen), text,
                    sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return "unknown address";
    return text;
}

struct AddressListDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

socket_handle connect_to_host(const std::string& host, bool numeric, std::uint16_t port,
                              std::string& failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list each address once per type, and each would be
    // tried again.
    hints.ai_socktype = SOCK_STREAM;
    // With AI_NUMERICHOST a host that is not an address literal fails here instead of being looked
    // up.
    hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
        failure = resolver_error_text(status) + " (resolving " + host + ")";
        return invalid_socket;
    }
    // Owns the list from here on, so each return below frees it.
    const std::unique_ptr<addrinfo, AddressListDeleter> addresses(found);
    // Addresses are tried one after another in the resolver's order, each connect blocking until
    // it succeeds or fails. Each failure overwrites the text of the one before, so the caller sees
    // the last.
    for (const addrinfo* address = found; address; address = address->ai_next) {
        const socket_handle candidate =
            socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (candidate != invalid_socket) {
            set_socket_options(candidate);
            const auto length = static_cast<socklen_t>(address->ai_addrlen);
            if (connect(candidate, address->ai_addr, length) == 0) return candidate;
        }
        const std::string error = socket_error_text();  // before anything else sets errno
        failure = error + " (" + numeric_address(*address) + " port " + std::to_string(port) + ")";
        if (candidate != invalid_socket) close_socket(candidate);
    }
    return invalid_socket;
}

double monotonic_seconds() {
    using clock = std::chrono::steady_clock;
    // The clock never goes back, but its start is arbitrary: only differences between two results
    // mean anything.
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

bool cpu_accelerates_aes() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // Both are required: AES alone would leave GCM's authentication without hardware help.
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
    return false;
#endif
}

}  // namespace platform
