// The POSIX half of the portability layer: BSD sockets, file descriptors,
// the passwd database, termios and signals.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace platform {

// A standard descriptor left closed would go to the next file or socket opened, and output meant
// for the stream would land there. With 0 open and 1 and 2 closed, open() returns 1, which is
// already in place, and the next pass copies it onto 2.
void fill_closed_standard_streams() {
    int null_device = -1;
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means closed; errno counts only because the first test has already seen the
        // call fail.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (null_device < 0) null_device = open("/dev/null", O_RDWR);
        if (null_device < 0) return;
        // open() took the lowest free number, which may be this one already.
        if (null_device != fd) dup2(null_device, fd);
    }
    // A number from 0 to 2 is itself one of the streams just filled and must stay open.
    if (null_device > 2) close(null_device);
}

void unbuffer_standard_error() {}

// setvbuf has to come before the first output on the stream. With a null buffer the library
// provides its own.
void line_buffer_standard_output() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

// BSD sockets need no start-up call, unlike Windows Sockets.
void start_sockets() {}

void close_socket(socket_handle socket) { close(socket); }

// 4 probes 10 seconds apart; systems without the Linux options keep their own
// (longer) times.
void enable_keepalive(socket_handle socket) {
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
    // A silent peer is given up after about 20 + 4 * 10 = 60 seconds, the same total as the
    // Windows half's 20 + 10 * 4.
    const int idle = 20, interval = 10, count = 4;
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

// Ends both directions but keeps the descriptor, which close_socket() must still release.
void shut_down_socket(socket_handle socket) { shutdown(socket, SHUT_RDWR); }

double measured_round_trip(socket_handle socket) {
#ifdef __linux__
    tcp_info info{};
    socklen_t length = sizeof info;
    // tcpi_rtt is the kernel's smoothed estimate in microseconds, so 25000 gives 0.025 seconds.
    // Zero stands for "not measured", as it does on systems without this option.
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_rtt > 0)
        return info.tcpi_rtt / 1e6;
#else
    (void)socket;
#endif
    return 0;
}

// Linux leaves quick-acknowledgement mode on its own, so this is asked again
// after each receive.
void acknowledge_now(socket_handle socket) {
#ifdef TCP_QUICKACK
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)socket;
#endif
}

// Has to be asked directly after the failed call, before another one overwrites errno.
int detail::last_socket_error() { return errno; }

std::string detail::socket_error_text(int code) { return std::strerror(code); }

// Takes a negated errno value: -32 is looked up as 32, which is EPIPE on Linux.
std::string socket_failure_text(long result) { return std::strerror(static_cast<int>(-result)); }

std::string detail::resolver_error_text(int code) {
#ifdef EAI_SYSTEM
    // With this code the resolver leaves the real cause in errno, so nothing may change errno
    // between the failed lookup and this call.
    if (code == EAI_SYSTEM) return std::strerror(errno);
#endif
    return gai_strerror(code);
}

bool detail::set_blocking(socket_handle socket, bool blocking) {
    // The current flags are read first so that only O_NONBLOCK changes. A failed read gives -1,
    // which would otherwise be written back as every flag set.
    const int flags = fcntl(socket, F_GETFL);
    return flags >= 0 &&
           fcntl(socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

bool detail::connect_in_progress(int code) { return code == EINPROGRESS; }

// An interrupted wait ends nothing; the caller looks at the clock and waits again.
void detail::wait_for_connects(const std::vector<socket_handle>& sockets, int milliseconds,
                               std::vector<bool>& ended) {
    std::vector<pollfd> watched(sockets.size());
    std::transform(sockets.begin(), sockets.end(), watched.begin(),
                   [](socket_handle socket) { return pollfd{socket, POLLOUT, 0}; });
    const int ready = poll(watched.data(), watched.size(), milliseconds);
    // Entries match sockets by index. After a timeout or a failed poll they all stay false.
    ended.assign(sockets.size(), false);
    // Error and hang-up are reported without being asked for, and count as ended too: true says
    // that the attempt is over, not that it succeeded.
    for (std::size_t i = 0; ready > 0 && i < watched.size(); ++i)
        ended[i] = (watched[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

// Readiness, a timeout and an interruption all look the same to the caller, which has to try its
// sockets again in each case. A negative limit waits without end.
void wait_for_sockets(const std::vector<SocketWait>& waits, int milliseconds) {
    std::vector<pollfd> watched(waits.size());
    std::transform(waits.begin(), waits.end(), watched.begin(), [](const SocketWait& wait) {
        return pollfd{wait.socket,
                      static_cast<short>((wait.read ? POLLIN : 0) | (wait.write ? POLLOUT : 0)), 0};
    });
    poll(watched.data(), watched.size(), milliseconds);
}

int open_local_for_reading(const char* path) { return open(path, O_RDONLY); }

// An existing file is emptied but keeps its permissions. The mode applies only to a new file and
// is reduced by the process's mask: 0666 under mask 022 gives 0644.
int open_local_for_writing(const char* path, unsigned long mode) {
    return open(path, O_RDWR | O_CREAT | O_TRUNC, static_cast<mode_t>(mode & 0777));
}

// Fewer bytes than asked for is a normal result, 0 is the end of the file, and -1 leaves the
// reason in errno.
long read_local(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

// May write less than size; the caller has to send the rest.
long write_local(int fd, const void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = write(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

// Not retried on EINTR: Linux has released the descriptor by then.
bool close_local(int fd) { return close(fd) == 0; }

// Asks through the descriptor, so the answer is about the file that is open even if its name has
// since been given to another.
bool local_file_info(int fd, LocalFileInfo& info) {
    struct stat status;
    if (fstat(fd, &status) != 0) return false;
    info.mode = status.st_mode & 0777;
    info.size = static_cast<std::uint64_t>(status.st_size);
    info.regular = (status.st_mode & S_IFMT) == S_IFREG;
    info.own = status.st_uid == geteuid();
    // Group and others are counted together: 0664 sets this flag, while 0644 sets only the next
    // one.
    info.others_may_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    info.others_have_access = (status.st_mode & (S_IRWXG | S_IRWXO)) != 0;
    info.links = static_cast<std::uint64_t>(status.st_nlink);
    info.mtime_seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    info.mtime_nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
    info.atime_seconds = static_cast<std::int64_t>(status.st_atim.tv_sec);
    return true;
}

// futimens takes the access time first. Both are set to whole seconds, so any fraction is lost.
bool set_local_times(int fd, std::int64_t access_time, std::int64_t modify_time) {
    const timespec times[2] = {{static_cast<time_t>(access_time), 0},
                               {static_cast<time_t>(modify_time), 0}};
    return futimens(fd, times) == 0;
}

// A missing path is a successful answer with exists left false. False is returned for other
// failures, such as a folder that may not be searched.
bool local_path_info(const char* path, LocalPathInfo& info) {
    info = {};
    struct stat status;
    // lstat looks at the link itself; the stat below then replaces status with the target's, so
    // the remaining fields describe the target. A dangling link returns true with exists and link
    // set, but neither regular nor directory.
    if (lstat(path, &status) != 0) return errno == ENOENT;
    info.exists = true;
    info.link = S_ISLNK(status.st_mode);
    if (info.link && stat(path, &status) != 0) return errno == ENOENT;  // a dangling link
    info.regular = S_ISREG(status.st_mode);
    info.directory = S_ISDIR(status.st_mode);
    info.mode = status.st_mode & 0777;
    info.size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

std::string local_name_problem(std::string_view) { return {}; }

std::string resolved_link(const char* path) {
    // Given no buffer, realpath allocates the result with malloc, hence the free below. It fails
    // if any part of the path is missing, so a dangling link gives an empty string.
    char* resolved = realpath(path, nullptr);
    if (!resolved) return {};
    std::string result = resolved;
    std::free(resolved);
    return result;
}

// O_EXCL makes this fail if the name is already taken, even by a symbolic link, so the file opened
// is always a new one.
int create_private_file(const char* path) {
    return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// O_NONBLOCK only for the open itself, so that a FIFO does not hold it.
int open_existing_file(const char* path, bool write) {
    // O_NOFOLLOW refuses a link only as the last part of the path; links in the folders before it
    // are still followed.
    const int fd = open(path, (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                                  O_CLOEXEC);
    const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    // Back to blocking mode, so that later reads and writes wait as usual. If that cannot be done,
    // the open counts as failed.
    if (fd >= 0 && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Leaves the descriptor's own position alone. A count below size means the end of the file: 100
// bytes asked for at offset 50 of a 120-byte file give 70. An error gives -1 even after some bytes
// were read.
long read_local_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, static_cast<char*>(buffer) + done, size - done,
                                static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

bool write_local_at(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, static_cast<const char*>(buffer) + done, size - done,
                                 static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since repeating it might never end. Part of the buffer may
        // already be in the file.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Despite the name, a size beyond the end lengthens the file with zero bytes.
bool cut_local(int fd, std::uint64_t size) { return ftruncate(fd, static_cast<off_t>(size)) == 0; }

// A used-up quota is treated like a full disk.
bool is_disk_full(int error) { return error == ENOSPC || error == EDQUOT; }

bool seek_local(int fd, std::uint64_t offset) {
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

// Unlike the mode given to open(), this one is not reduced by the process's mask.
bool set_local_mode(int fd, unsigned long mode) {
    return fchmod(fd, static_cast<mode_t>(mode & 0777)) == 0;
}

unsigned long creation_mask() {
    // The mask can only be read by setting it, so it is 0 until the next line; no other thread may
    // be creating files meanwhile.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool remove_local(const char* path) { return unlink(path) == 0; }

bool may_write_local(const char* path, bool folder) {
    // Creating or removing entries in a folder takes search permission as well as write.
    // AT_EACCESS checks the effective user, the one that opening a file would use.
    return faccessat(AT_FDCWD, path, folder ? W_OK | X_OK : W_OK, AT_EACCESS) == 0;
}

// An existing target is replaced in one step, so its name never goes missing. Both paths must be
// on the same file system.
bool replace_local(const char* from, const char* to) { return rename(from, to) == 0; }

// Writing to a connection the peer has closed then fails with EPIPE instead of ending the process.
void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

std::string home_folder() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset. The fallback is the real user's account entry, and the result
    // is empty if that has no folder either.
    if (home && *home) return home;
    const passwd* account = getpwuid(getuid());
    return account && account->pw_dir ? account->pw_dir : "";
}

std::string in_home(const std::string& home, std::string_view relative) {
    return home + "/" + std::string(relative);
}

std::vector<std::string> more_known_hosts_files(const std::string& home) {
    std::vector<std::string> files;
    if (!home.empty()) files.push_back(home + "/.ssh/known_hosts2");
    files.push_back("/etc/ssh/ssh_known_hosts");
    files.push_back("/etc/ssh/ssh_known_hosts2");
    return files;
}

bool make_private_directory(const std::string& path) {
    // An existing entry counts as success, and its permissions are left as they are.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool append_to_private_file(const std::string& path, std::string_view text) {
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat status;
    // Starts as a line end so that an empty file gets no blank first line.
    char last = '\n';
    if (fstat(fd, &status) != 0 ||
        (status.st_size > 0 && pread(fd, &last, 1, status.st_size - 1) != 1)) {
        close(fd);
        return false;
    }
    // If the file ends in "abc" without a line end, appending "def" writes "\ndef", which keeps
    // the two lines apart. The text brings its own final line end.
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

bool same_terminal(std::FILE* a, std::FILE* b) {
    struct stat first{};
    struct stat second{};
    // Both must be terminals before the device numbers mean anything: two ordinary files could
    // have equal ones.
    return is_terminal(a) && is_terminal(b) && fstat(fileno(a), &first) == 0 &&
           fstat(fileno(b), &second) == 0 && first.st_rdev == second.st_rdev;
}

// Only the pointers are copied, so scrub() changes the text seen through both members.
Arguments::Arguments(int argc, char** argv) : argv_(argv), pointers_(argv, argv + argc) {}

// Overwrites in place, because the process list shows this very memory. The length stays the same:
// "--password=abc" with keep 11 becomes "--password=xxx".
void Arguments::scrub(int index, std::size_t keep) {
    char* text = argv_[index];
    for (std::size_t i = 0; i < keep && *text; ++i) ++text;
    for (; *text; ++text) *text = 'x';
}

void use_utf8_console() {}

namespace {

// The terminal and its two modes while echo is off, for the signal handlers below.
int quiet_terminal = -1;
termios echo_mode{};
termios quiet_mode{};

// SIGQUIT ends a program too (with a core dump, where those are on).
const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Matches ending_signals by index. There is room for one set only, so a catch must be released
// before the next one.
struct sigaction previous_actions[std::size(ending_signals)];
struct sigaction previous_stop_action;
struct sigaction stop_action;

void set_action(int number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

// Async-signal-safe: puts echo back, then lets the signal end the process as
// it would have (it is blocked here and delivered once the handler returns).
void restore_echo_and_reraise(int number) {
    tcsetattr(quiet_terminal, TCSANOW, &echo_mode);
    set_action(number, SIG_DFL);
    raise(number);
}

// Ctrl-Z: echo back on, stop as a program does by default; once continued
// (fg), echo off again and back to this handler. The interrupted read goes on
// (SA_RESTART), so the line is still read. Async-signal-safe.
void restore_echo_and_stop(int number) {
    // The handler may interrupt code that is about to look at errno.
    const int saved_errno = errno;
    tcsetattr(quiet_terminal, TCSANOW, &echo_mode);
    set_action(number, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, number);
    // A signal is blocked while its own handler runs; without this the kill below would stay
    // pending and the process would not stop here.
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    kill(getpid(), number);  // stops here until SIGCONT
    sigaction(number, &stop_action, nullptr);
    tcsetattr(quiet_terminal, TCSANOW, &quiet_mode);
    errno = saved_errno;
}

// The line written on an ending signal, prepared before it is needed.
std::string signal_line;

// Shared between handler and ordinary code, hence the type that can be read and written in one
// step.
volatile std::sig_atomic_t holding = 0;
volatile std::sig_atomic_t held = 0;

// Async-signal-safe: the line was prepared beforehand.
void write_line_and_reraise(int number) {
    // While holding, the signal's number is only noted and the handler stays installed. A later
    // signal replaces the number of an earlier one.
    if (holding) {
        held = number;
        return;
    }
    [[maybe_unused]] const ssize_t written =
        write(STDERR_FILENO, signal_line.data(), signal_line.size());
    set_action(number, SIG_DFL);
    raise(number);
}

// Signals that are ignored (nohup) stay ignored.
void catch_ending_signals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Keeps a second ending signal from interrupting the handler, which could otherwise write its
    // line twice.
    for (const int number : ending_signals) sigaddset(&action.sa_mask, number);
    for (std::size_t i = 0; i < std::size(ending_signals); ++i) {
        // Every previous action is recorded, including the ignored ones, so
        // release_ending_signals() can restore the whole list without exceptions.
        sigaction(ending_signals[i], nullptr, &previous_actions[i]);
        if (previous_actions[i].sa_handler != SIG_IGN)
            sigaction(ending_signals[i], &action, nullptr);
    }
}

void catch_stop_signal() {
    sigaction(SIGTSTP, nullptr, &previous_stop_action);
    if (previous_stop_action.sa_handler == SIG_IGN) return;
    stop_action = {};
    stop_action.sa_handler = restore_echo_and_stop;
    stop_action.sa_flags = SA_RESTART;
    sigemptyset(&stop_action.sa_mask);
    // An ending signal that arrives during the stop waits until echo is off again and this handler
    // has returned; its own handler then turns echo back on.
    for (const int number : ending_signals) sigaddset(&stop_action.sa_mask, number);
    sigaction(SIGTSTP, &stop_action, nullptr);
}

void release_ending_signals() {
    for (std::size_t i = 0; i < std::size(ending_signals); ++i)
        sigaction(ending_signals[i], &previous_actions[i], nullptr);
}

void release_stop_signal() { sigaction(SIGTSTP, &previous_stop_action, nullptr); }

}  // namespace

char* read_line_without_echo(char* buffer, int size, std::FILE* terminal) {
    const int fd = fileno(terminal);
    termios saved{};
    // Not a terminal, a pipe for instance: there is no echo to turn off.
    if (tcgetattr(fd, &saved) != 0) return std::fgets(buffer, size, terminal);
    quiet_terminal = fd;
    echo_mode = saved;
    quiet_mode = saved;
    // Only the echo goes; line mode stays, so backspace still works while typing.
    quiet_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The modes above are stored before the handlers that use them are installed, and the handlers
    // are in place before echo goes off. At the end, echo returns before they are released, so no
    // signal can leave the terminal silent.
    catch_ending_signals(restore_echo_and_reraise);
    catch_stop_signal();
    tcsetattr(fd, TCSANOW, &quiet_mode);
    char* line = std::fgets(buffer, size, terminal);
    tcsetattr(fd, TCSANOW, &saved);
    release_ending_signals();
    release_stop_signal();
    return line;
}

char* read_terminal_line(char* buffer, int size, std::FILE* terminal) {
    return std::fgets(buffer, size, terminal);
}

namespace {
bool line_armed = false;  // so that forgetting without a line restores nothing
}  // namespace

void write_on_ending_signal(std::string line) {
    // Has to be set before the handlers are installed, as they read it.
    signal_line = std::move(line);
    catch_ending_signals(write_line_and_reraise);
    line_armed = true;
}

void forget_ending_signal_line() {
    if (line_armed) release_ending_signals();
    line_armed = false;
}

// Ending the hold does not act on a signal noted meanwhile; that takes end_by_held_signal().
void hold_ending_signals(bool hold) { holding = hold ? 1 : 0; }

bool ending_signal_pending() { return held != 0; }

void end_by_held_signal() {
    if (!held) return;
    // Cleared first, or the call below would only note the signal again and return. Outside a
    // handler the signal is not blocked, so raise() ends the process there.
    holding = 0;
    write_line_and_reraise(held);
}

}  // namespace platform
