#include "session/failure_reason.h"

#include <cstdio>
#include <string>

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

void keep_disconnect_message(LIBSSH2_SESSION* session) {
    libssh2_session_callback_set2(session, LIBSSH2_CALLBACK_DISCONNECT,
                                  reinterpret_cast<libssh2_cb_generic*>(remember_disconnect));
}

// Once the server has closed the connection, every later failure comes from
// that, and the library's own text for it ("Waiting for password response")
// would hide the server's words.
void print_session_reason(LIBSSH2_SESSION* session) {
    if (server_disconnected) {
        if (disconnect_message.empty())
            std::fputs("Reason: the server closed the connection\n", stderr);
        else
            std::fprintf(stderr, "Reason: the server closed the connection: %s\n",
                         disconnect_message.c_str());
        return;
    }
    char* message = nullptr;
    const int code = libssh2_session_last_error(session, &message, nullptr, 0);
    if (code == LIBSSH2_ERROR_TIMEOUT) {
        std::fprintf(stderr, "Reason: no answer from the server for %ld seconds\n",
                     libssh2_session_get_timeout(session) / 1000);
        return;
    }
    if (code == LIBSSH2_ERROR_NONE || !message || !*message) {
        std::fputs("Reason: unknown\n", stderr);
        return;
    }
    std::fprintf(stderr, "Reason: %s\n", message);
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
