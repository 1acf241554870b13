// The POSIX half of the portability layer: BSD sockets, file descriptors,
// the passwd database, termios and signals.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace platform {

void unbuffer_standard_error() {}

void start_sockets() {}

void close_socket(socket_handle socket) { close(socket); }

// 4 probes 10 seconds apart; systems without the Linux options keep their own
// (longer) times.
void enable_keepalive(socket_handle socket) {
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
    const int idle = 20, interval = 10, count = 4;
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

void shut_down_socket(socket_handle socket) { shutdown(socket, SHUT_RDWR); }

std::string detail::socket_error_text() { return std::strerror(errno); }

std::string detail::resolver_error_text(int code) {
#ifdef EAI_SYSTEM
    if (code == EAI_SYSTEM) return std::strerror(errno);
#endif
    return gai_strerror(code);
}

int open_local_for_reading(const char* path) { return open(path, O_RDONLY); }

int open_local_for_writing(const char* path, unsigned long mode) {
    return open(path, O_RDWR | O_CREAT | O_TRUNC, static_cast<mode_t>(mode & 0777));
}

long read_local(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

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

bool local_path_info(const char* path, LocalPathInfo& info) {
    info = {};
    struct stat status;
    if (lstat(path, &status) != 0) return errno == ENOENT;
    info.exists = true;
    info.link = S_ISLNK(status.st_mode);
    if (info.link && stat(path, &status) != 0) return errno == ENOENT;  // a dangling link
    info.regular = S_ISREG(status.st_mode);
    info.mode = status.st_mode & 0777;
    info.size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

std::string resolved_link(const char* path) {
    char* resolved = realpath(path, nullptr);
    if (!resolved) return {};
    std::string result = resolved;
    std::free(resolved);
    return result;
}

int create_private_file(const char* path) {
    return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int open_existing_for_writing(const char* path) {
    const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat status;
    if (fd >= 0 && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool seek_local(int fd, std::uint64_t offset) {
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool set_local_mode(int fd, unsigned long mode) {
    return fchmod(fd, static_cast<mode_t>(mode & 0777)) == 0;
}

unsigned long creation_mask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool remove_local(const char* path) { return unlink(path) == 0; }

bool replace_local(const char* from, const char* to) { return rename(from, to) == 0; }

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

std::string home_folder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    const passwd* account = getpwuid(getuid());
    return account && account->pw_dir ? account->pw_dir : "";
}

bool make_private_directory(const std::string& path) {
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool append_to_private_file(const std::string& path, std::string_view text) {
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat status;
    char last = '\n';
    if (fstat(fd, &status) != 0 ||
        (status.st_size > 0 && pread(fd, &last, 1, status.st_size - 1) != 1)) {
        close(fd);
        return false;
    }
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
    for (; *text; ++text) *text = 'x';
}

namespace {

// The terminal and its mode while echo is off, for the signal handler below.
int quiet_terminal = -1;
termios echo_mode{};

const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};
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

// The line written on an ending signal, prepared before it is needed.
std::string signal_line;

// Async-signal-safe: the line was prepared beforehand.
void write_line_and_reraise(int number) {
    [[maybe_unused]] const ssize_t written =
        write(STDERR_FILENO, signal_line.data(), signal_line.size());
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(number, &default_action, nullptr);
    raise(number);
}

// Signals that are ignored (nohup) stay ignored.
void catch_ending_signals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int number : ending_signals) sigaddset(&action.sa_mask, number);
    for (std::size_t i = 0; i < std::size(ending_signals); ++i) {
        sigaction(ending_signals[i], nullptr, &previous_actions[i]);
        if (previous_actions[i].sa_handler != SIG_IGN)
            sigaction(ending_signals[i], &action, nullptr);
    }
}

void release_ending_signals() {
    for (std::size_t i = 0; i < std::size(ending_signals); ++i)
        sigaction(ending_signals[i], &previous_actions[i], nullptr);
}

}  // namespace

char* read_line_without_echo(char* buffer, int size, std::FILE* terminal) {
    const int fd = fileno(terminal);
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) return std::fgets(buffer, size, terminal);
    quiet_terminal = fd;
    echo_mode = saved;
    catch_ending_signals(restore_echo_and_reraise);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSANOW, &quiet);
    char* line = std::fgets(buffer, size, terminal);
    tcsetattr(fd, TCSANOW, &saved);
    release_ending_signals();
    return line;
}

namespace {
bool line_armed = false;  // so that forgetting without a line restores nothing
}  // namespace

void write_on_ending_signal(std::string line) {
    signal_line = std::move(line);
    catch_ending_signals(write_line_and_reraise);
    line_armed = true;
}

void forget_ending_signal_line() {
    if (line_armed) release_ending_signals();
    line_armed = false;
}

}  // namespace platform
