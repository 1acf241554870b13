#include "platform/platform.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

int open_local_for_reading(const char* path) {
    return _open(path, _O_RDONLY | _O_BINARY);
}

int open_local_for_writing(const char* path) {
    return _open(path, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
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
    return true;
}

std::string home_folder() {
    const char* home = std::getenv("USERPROFILE");
    return home ? home : "";
}

bool make_private_directory(const std::string& path) {
    return _mkdir(path.c_str()) == 0 || errno == EEXIST;
}

std::FILE* open_private_for_append(const std::string& path) {
    return std::fopen(path.c_str(), "ab");
}

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

void scrub_argument(char*) {}

char* read_line_without_echo(char* buffer, int size, std::FILE* terminal) {
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(terminal)));
    DWORD mode = 0;
    const bool have_mode = GetConsoleMode(console, &mode) != 0;
    if (have_mode) SetConsoleMode(console, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    char* line = std::fgets(buffer, size, terminal);
    if (have_mode) SetConsoleMode(console, mode);
    return line;
}

#else

void unbuffer_standard_error() {}

void start_sockets() {}

void close_socket(socket_handle socket) { close(socket); }

int open_local_for_reading(const char* path) { return open(path, O_RDONLY); }

int open_local_for_writing(const char* path) {
    return open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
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
    return true;
}

std::string home_folder() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

bool make_private_directory(const std::string& path) {
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::FILE* open_private_for_append(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "a");
    if (!file) close(fd);
    return file;
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

void scrub_argument(char* text) {
    for (; *text; ++text) *text = 'x';
}

char* read_line_without_echo(char* buffer, int size, std::FILE* terminal) {
    const int fd = fileno(terminal);
    termios saved{};
    const bool have_mode = tcgetattr(fd, &saved) == 0;
    if (have_mode) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSANOW, &quiet);
    }
    char* line = std::fgets(buffer, size, terminal);
    if (have_mode) tcsetattr(fd, TCSANOW, &saved);
    return line;
}

#endif

socket_handle open_tcp_socket() { return socket(AF_INET, SOCK_STREAM, 0); }

bool connect_ipv4(socket_handle socket, const char* address, std::uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = inet_addr(address);
    if (connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) return false;
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return true;
}

double monotonic_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace platform
