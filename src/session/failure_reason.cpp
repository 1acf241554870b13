#include "session/failure_reason.h"

#include <cstdio>

#include "platform/platform.h"
#include "session/visible_text.h"

const char* sftp_status_text(unsigned long status) {
    static const char* const names[] = {
        "OK",                    "End of file",          "No such file",
        "Permission denied",     "Failure",              "Bad message",
        "No connection",         "Connection lost",      "Operation unsupported",
        "Invalid handle",        "No such path",         "File already exists",
        "Write protected",       "No media",             "No space on the file system",
        "Quota exceeded",        "Unknown principal",    "Lock conflict",
        "Directory not empty",   "Not a directory",      "Invalid file name",
        "Link loop",
    };
    if (status < sizeof names / sizeof names[0]) return names[status];
    return "Unknown SFTP status";
}

std::string reason_line(std::string_view text, bool to_terminal) {
    std::string line = "Reason: ";
    if (to_terminal)
        line += visible_text(text);
    else
        line += text;
    line += '\n';
    return line;
}

void print_reason(std::string_view text) {
    const std::string line = reason_line(text, platform::is_terminal(stderr));
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void print_session_reason(LIBSSH2_SESSION* session) {
    char* message = nullptr;
    const int code = libssh2_session_last_error(session, &message, nullptr, 0);
    if (code == LIBSSH2_ERROR_NONE || !message || !*message) {
        print_reason("unknown");
        return;
    }
    print_reason(message);
}

void print_sftp_reason(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
    if (libssh2_session_last_errno(session) != LIBSSH2_ERROR_SFTP_PROTOCOL) {
        print_session_reason(session);
        return;
    }
    const unsigned long status = libssh2_sftp_last_error(sftp);
    std::fprintf(stderr, "Reason: %s (SFTP status %lu)\n", sftp_status_text(status), status);
}
