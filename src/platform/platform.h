// The one place where Windows and POSIX differ: sockets, local files, the
// home folder, the terminal, and the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace platform {

#ifdef _WIN32
using socket_handle = SOCKET;
constexpr socket_handle invalid_socket = INVALID_SOCKET;
// The characters that end a folder's part of a local path.
constexpr std::string_view local_folder_ends = "/\\:";
#else
using socket_handle = int;
constexpr socket_handle invalid_socket = -1;
constexpr std::string_view local_folder_ends = "/";
#endif

// The command line as UTF-8 texts. Windows gives it as UTF-16 (its C runtime's
// argv holds the ANSI code page's, which loses what that page lacks), so it is
// read and converted there; elsewhere argv is used as it is, bytes unchanged.
class Arguments {
public:
    Arguments(int argc, char** argv);
    int count() const { return static_cast<int>(pointers_.size()); }
    const char* const* vector() const { return pointers_.data(); }
    // Overwrites argument `index` after its first `keep` bytes, with 'x', so
    // that the process list no longer shows it. On Windows that list reads
    // the process's UTF-16 command line, which is overwritten in place.
    void scrub(int index, std::size_t keep);

private:
    char** argv_;
    std::vector<std::string> texts_;  // Windows only: the converted arguments
    std::vector<const char*> pointers_;
};

// Console output in UTF-8 on Windows, so that names and server texts show as
// written (the code page before is put back at exit); nothing elsewhere.
void use_utf8_console();

// Opens the null device on whichever of descriptors 0, 1 and 2 is closed, so
// that no socket or file opened later takes a standard stream's number and
// receives what is printed there.
void fill_closed_standard_streams();

// Leaves standard error unbuffered. Windows' C runtime buffers it when it is
// redirected, while perror() writes past that buffer, so lines came out of
// order; elsewhere it is unbuffered already and this does nothing.
void unbuffer_standard_error();
// Makes standard output line-buffered whatever it is connected to, so that
// its lines and standard error's come out in the order written. Windows' C
// runtime treats line buffering as full buffering, so there it is unbuffered
// instead (each printf is still one write).
void line_buffer_standard_output();

// Windows Sockets needs a start-up call (version 2.0); elsewhere it does nothing.
void start_sockets();
// Looks the host up (numeric: an address literal, never a name lookup) and
// races its addresses: IPv6 and IPv4 alternately, IPv6 first, each attempt
// started 250 ms after the previous one unless that one has failed already.
// The first that connects wins, in blocking mode; the others are closed.
// All attempts together take at most limit_seconds. Returns invalid_socket
// with failure saying why: the resolver's text for a name that did not
// resolve, the system's error for the last attempt that failed, or, when the
// limit passed, the addresses that did not answer.
socket_handle connect_to_host(const std::string& host, bool numeric, std::uint16_t port,
                              long limit_seconds, std::string& failure);
void close_socket(socket_handle socket);
// The numeric address the connected socket reached ("192.0.2.10",
// "2001:db8::10", "fe80::1%eth0"), for connecting to the same one again;
// empty when the system cannot tell.
std::string peer_address(socket_handle socket);
// TCP keepalive probes after 20 idle seconds, so that a peer that is gone
// shows as a socket error within about a minute.
void enable_keepalive(socket_handle socket);
// Ends both directions at once, so that every later read or write fails.
void shut_down_socket(socket_handle socket);
// The system's words for the failure of the socket call that just returned
// `result` (minus errno, as libssh2's own receive and send return it; on
// Windows the socket layer's last error, which libssh2 maps to EIO).
std::string socket_failure_text(long result);
// Waits until one of the sockets can be read or written as asked, or the
// milliseconds pass; an interrupted wait just returns early.
struct SocketWait {
    socket_handle socket;
    bool read;
    bool write;
};
void wait_for_sockets(const std::vector<SocketWait>& waits, int milliseconds);
// The connection's round trip as TCP measures it, in seconds; 0 where the
// system does not tell (Linux tells).
double measured_round_trip(socket_handle socket);
// Sends the acknowledgement of what was just received now rather than
// delayed. Linux only (TCP_QUICKACK); elsewhere nothing.
void acknowledge_now(socket_handle socket);

// Local files, always in binary mode, named in UTF-8 (on Windows converted to
// UTF-16 for the system's wide functions, with the \\?\ form for paths too
// long for the others). Descriptors are < 0 on failure (errno set).
int open_local_for_reading(const char* path);
// Truncated, or created with these permission bits (& 0777, then the umask).
int open_local_for_writing(const char* path, unsigned long mode);
long read_local(int fd, void* buffer, std::size_t size);
long write_local(int fd, const void* buffer, std::size_t size);
bool close_local(int fd);  // false when the system reports an error (errno set)
struct LocalFileInfo {
    unsigned long mode;  // permission bits: rwx for user, group, others
    std::uint64_t size;
    bool regular;        // a plain file, not a directory, device, pipe or socket
    bool own;            // owned by the effective user; always on Windows
    bool others_may_write;  // a write bit for group or others; never on Windows,
                            // whose access is the file's ACL (not examined)
    bool others_have_access;  // any bit for group or others; never on Windows, as above
    std::uint64_t links;  // its names (hard links)
    std::int64_t mtime_seconds;
    std::uint32_t mtime_nanoseconds;  // 0 on Windows
    std::int64_t atime_seconds;       // the access time, for -preserve
};
bool local_file_info(int fd, LocalFileInfo& info);
// Sets the file's access and modification times (seconds since 1970, UTC).
bool set_local_times(int fd, std::int64_t access_time, std::int64_t modify_time);

// For a copy that replaces its target only once complete.
struct LocalPathInfo {
    bool exists;
    bool regular;        // after following symbolic links
    bool link;           // the path itself is a symbolic link
    bool directory;      // after following symbolic links
    unsigned long mode;  // permission bits
    std::uint64_t size;
};
// False when the path cannot be examined for another reason than that it is
// missing (errno set). A folder may be named with a trailing separator.
bool local_path_info(const char* path, LocalPathInfo& info);
// Empty when a name from outside (the remote file's, for a folder target)
// can be a file's own name in a local folder; else why not. POSIX holds any
// name without "/"; Windows changes or refuses some (platform/windows_names).
std::string local_name_problem(std::string_view name);
// The file a symbolic link finally names; empty when it cannot be resolved.
std::string resolved_link(const char* path);
// A new file with mode 0600, never an existing one or one behind a link.
int create_private_file(const char* path);
// An existing file, for reading and also writing when `write`: never through
// a link, neither truncated nor waiting for a FIFO's writer. Whatever it is;
// local_file_info on the descriptor tells. Windows follows links (see
// doc/partial-files.md).
int open_existing_file(const char* path, bool write);
bool seek_local(int fd, std::uint64_t offset);
// Reads at an offset, as many bytes as the file has there, up to size,
// leaving the file's position as it was; -1 on an error (errno set).
long read_local_at(int fd, void* buffer, std::size_t size, std::uint64_t offset);
// Writes all the bytes at an offset, leaving the file's position as it was;
// false on an error (errno set).
bool write_local_at(int fd, const void* buffer, std::size_t size, std::uint64_t offset);
// Cuts the file to that size.
bool cut_local(int fd, std::uint64_t size);
// Whether a failed write's errno means the disk (or the user's quota) is full.
bool is_disk_full(int error);
bool set_local_mode(int fd, unsigned long mode);
// The permission bits a new file does not get (the umask).
unsigned long creation_mask();
bool remove_local(const char* path);
// Whether this process may write the file, or create files in the folder
// (write and search), by the effective user's rights; errno set when not.
// On Windows only the read-only attribute says no.
bool may_write_local(const char* path, bool folder);
// Renames from over to, replacing it in one step.
bool replace_local(const char* from, const char* to);
// The whole file when it can be read and holds at most `limit` bytes.
bool read_small_local_file(const std::string& path, std::size_t limit, std::string& text);

// A closed pipe on standard output or error (| head) only loses what is
// written there: writes fail instead of ending the process.
void ignore_broken_pipe();
// Until forget_ending_signal_line(), SIGINT, SIGTERM, SIGHUP and SIGQUIT (Ctrl-C,
// Ctrl-Break and closing the console on Windows) write this line to standard
// error before they end the process as usual.
void write_on_ending_signal(std::string line);
void forget_ending_signal_line();
// While held (a copy that must put its partial file in order before it
// ends), such a signal is only noted: the copy looks for it and then ends
// itself with end_by_held_signal(), which writes the line and ends the
// process as the signal would have; it returns when none came.
void hold_ending_signals(bool hold);
bool ending_signal_pending();
void end_by_held_signal();

// HOME, else the home folder of the user's passwd entry; USERPROFILE on
// Windows (read as UTF-16). Empty when none is known.
std::string home_folder();
// A path under the home folder, "/"-separated in `relative`, joined with the
// system's own separator (C:\Users\José\.ssh\known_hosts on Windows).
std::string in_home(const std::string& home, std::string_view relative);
// The known_hosts files OpenSSH's client reads after ~/.ssh/known_hosts, in
// its order: ~/.ssh/known_hosts2 (when `home` is known), then
// /etc/ssh/ssh_known_hosts and /etc/ssh/ssh_known_hosts2; on Windows only
// %PROGRAMDATA%\ssh\ssh_known_hosts.
std::vector<std::string> more_known_hosts_files(const std::string& home);
bool make_private_directory(const std::string& path);  // mode 0700; true if it exists
// Appends the text in one write, after a newline when the file does not end
// with one; the file is created with mode 0600 when missing. On a short write
// or an error the file is cut back to its old length, so no torn line stays.
bool append_to_private_file(const std::string& path, std::string_view text);

bool is_terminal(std::FILE* stream);
// Whether both streams are the same terminal (the console on Windows).
bool same_terminal(std::FILE* a, std::FILE* b);
// fgets() with the terminal's echo turned off for this one line, restored
// afterwards whatever the read gives. While echo is off, SIGINT, SIGTERM,
// SIGHUP and SIGQUIT (Ctrl-C, Ctrl-Break and closing the console on Windows)
// restore it before they end the process as usual; SIGTSTP (Ctrl-Z) restores
// it before the process stops, and echo goes off again when it continues.
char* read_line_without_echo(char* buffer, int size, std::FILE* terminal);
// fgets() from the terminal, with echo. This and the one above give UTF-8:
// on Windows the console is read as UTF-16 and the line converted.
char* read_terminal_line(char* buffer, int size, std::FILE* terminal);

// Seconds from an arbitrary start, monotonic, sub-millisecond resolution.
double monotonic_seconds();

// Whether the CPU has instructions for AES and for GCM's carry-less
// multiplication (x86's AES-NI and PCLMULQDQ); false where unknown.
bool cpu_accelerates_aes();

}  // namespace platform
