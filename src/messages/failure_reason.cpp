#include "messages/failure_reason.h"

#include <cstdio>
#include <string>

#include "messages/visible_text.h"
#include "platform/platform.h"

namespace {

// What the server said when it closed the connection; one session per run.
bool server_disconnected = false;
std::string disconnect_message;

void remember_disconnect(LIBSSH2_SESSION*, int, const char* message, int message_len,
                         const char*, int, void**) {
    server_disconnected = true;
    disconnect_message.assign(message ? message : "",
                              message && message_len > 0 ? static_cast<std::size_t>(message_len)
                                                         : 0);
}

}  // namespace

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

void keep_disconnect_message(LIBSSH2_SESSION* session) {
    libssh2_session_callback_set2(session, LIBSSH2_CALLBACK_DISCONNECT,
                                  reinterpret_cast<libssh2_cb_generic*>(remember_disconnect));
}

// Once the server has closed the connection, every later failure comes from
// that, and the library's own text for it ("Waiting for password response")
// would hide the server's words.
void print_session_reason(LIBSSH2_SESSION* session) {
    if (server_disconnected) {
        print_reason(disconnect_message.empty()
                         ? std::string("the server closed the connection")
                         : "the server closed the connection: " + disconnect_message);
        return;
    }
    char* message = nullptr;
    const int code = libssh2_session_last_error(session, &message, nullptr, 0);
    if (code == LIBSSH2_ERROR_TIMEOUT) {
        print_reason("no answer from the server for " +
                     std::to_string(libssh2_session_get_timeout(session) / 1000) + " seconds");
        return;
    }
    if (code == LIBSSH2_ERROR_CHANNEL_CLOSED) {
        // The only channel is SFTP's; the library's text may instead name the
        // call that was waiting ("Timeout waiting for status message").
        print_reason("the server closed the SFTP channel");
        return;
    }
    if (code == LIBSSH2_ERROR_NONE || !message || !*message) {
        print_reason("unknown");
        return;
    }
    print_reason(message);
}

// Status 0 with a protocol error means the reply itself was wrong (too short,
// of the wrong type); the library's text says how, "OK" would not.
void print_sftp_reason(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
    const unsigned long status = libssh2_sftp_last_error(sftp);
    if (libssh2_session_last_errno(session) != LIBSSH2_ERROR_SFTP_PROTOCOL ||
        status == LIBSSH2_FX_OK) {
        print_session_reason(session);
        return;
    }
    std::fprintf(stderr, "Reason: %s (SFTP status %lu)\n", sftp_status_text(status), status);
}
