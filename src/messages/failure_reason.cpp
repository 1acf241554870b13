#include "messages/failure_reason.h"

#include <cstdio>
#include <string>

#include "messages/connection_watch.h"
#include "messages/lost_connection.h"
#include "messages/run_report.h"
#include "messages/visible_text.h"
#include "platform/platform.h"

namespace {

// What the server said when it closed the connection; one session per run.
bool server_disconnected = false;
std::string disconnect_message;
bool library_texts_shown = false;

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
    note_failure_detail(text);
    const std::string line = reason_line(text, platform::is_terminal(stderr));
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void keep_disconnect_message(LIBSSH2_SESSION* session) {
    libssh2_session_callback_set2(session, LIBSSH2_CALLBACK_DISCONNECT,
                                  reinterpret_cast<libssh2_cb_generic*>(remember_disconnect));
}

bool server_closed_connection() { return server_disconnected; }

void forget_server_disconnect() {
    server_disconnected = false;
    disconnect_message.clear();
}

void show_library_texts(bool shown) { library_texts_shown = shown; }

namespace {

// Once the server has closed the connection, every later failure comes from
// that, and the library's own text for it ("Waiting for password response")
// would hide the server's words; so would its texts for a connection that
// ended without them ("channel read", "Failure while draining incoming
// flow").
std::string worded_reason(int code) {
    if (server_disconnected)
        return disconnect_message.empty()
                   ? std::string("the server closed the connection")
                   : "the server closed the connection: " + disconnect_message;
    if (code == LIBSSH2_ERROR_TIMEOUT) return {};
    std::string lost = lost_connection_text(connection_end(), connection_stage());
    if (!lost.empty()) return lost;
    // The only channel is SFTP's; the library's text may instead name the
    // call that was waiting ("Timeout waiting for status message").
    if (code == LIBSSH2_ERROR_CHANNEL_CLOSED) return closed_sftp_channel_text;
    return {};
}

}  // namespace

std::string session_reason_text(LIBSSH2_SESSION* session) {
    char* message = nullptr;
    const int code = libssh2_session_last_error(session, &message, nullptr, 0);
    std::string library = code == LIBSSH2_ERROR_NONE || !message || !*message
                                    ? std::string("unknown")
                                    : std::string(message);
    if (code == LIBSSH2_ERROR_TIMEOUT && !server_disconnected)
        return "no answer from the server for " +
               std::to_string(libssh2_session_get_timeout(session) / 1000) + " seconds";
    std::string worded = worded_reason(code);
    if (worded.empty()) return library;
    if (!library_texts_shown) return worded;
    return worded + " [libssh2: " + library + " (" + std::to_string(code) + ")]";
}

void print_session_reason(LIBSSH2_SESSION* session) { print_reason(session_reason_text(session)); }

// Status 0 with a protocol error means the reply itself was wrong (too short,
// of the wrong type); the library's text says how, "OK" would not.
bool server_refused(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
    return libssh2_session_last_errno(session) == LIBSSH2_ERROR_SFTP_PROTOCOL &&
           libssh2_sftp_last_error(sftp) != LIBSSH2_FX_OK;
}

std::string refusal_text(std::string_view path, unsigned long status) {
    return visible_text(path) + ": " + sftp_status_text(status) + " (SFTP status " +
           std::to_string(status) + ")";
}

void print_sftp_reason(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, std::string_view path) {
    if (!server_refused(session, sftp)) {
        print_session_reason(session);
        return;
    }
    print_reason(refusal_text(path, libssh2_sftp_last_error(sftp)));
}
