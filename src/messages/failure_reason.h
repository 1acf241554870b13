// One line on standard error that says, in words, why a library call failed.
#pragma once

#include <string>
#include <string_view>

#include <libssh2.h>
#include <libssh2_sftp.h>

// The name of an SFTP status code ("No such file", "Permission denied", ...).
const char* sftp_status_text(unsigned long status);

// "Reason: ", the text and a newline. The text may quote the server, so for a
// terminal its control characters are made visible; otherwise it is kept as is.
std::string reason_line(std::string_view text, bool to_terminal);

// The reason line on standard error: every reason that may quote the server
// or the library is printed through here. The first is kept for -report:json.
void print_reason(std::string_view text);

// Registers the library's disconnect callback, which keeps the message the
// server sends when it closes the connection.
void keep_disconnect_message(LIBSSH2_SESSION* session);

// "Reason: " and, for the session's last error: the server's disconnect
// message once it closed the connection, the limit when it did not answer in
// time, that the connection ended without such a message (closed or broken,
// with the stage of the run), that it closed the SFTP channel, else the
// library's own text. Where these words replace the library's text, -v:1
// adds that text in brackets.
void print_session_reason(LIBSSH2_SESSION* session);
// Its words for a server that closed the SFTP channel.
constexpr const char* closed_sftp_channel_text = "the server closed the SFTP channel";
// The text print_session_reason prints, for a reason shown later.
std::string session_reason_text(LIBSSH2_SESSION* session);
// Whether the server has sent its disconnect message.
bool server_closed_connection();
// A new connection takes the place of one the server closed.
void forget_server_disconnect();

// Whether -v:1 asked for the library's own texts beside the reason's words.
void show_library_texts(bool shown);

// Whether the last failure was the server's refusal, an SFTP status other than
// OK (a malformed reply has status 0 and a protocol error).
bool server_refused(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp);
// "PATH: Permission denied (SFTP status 3)", the path made safe for a terminal.
std::string refusal_text(std::string_view path, unsigned long status);
// "Reason: " and the refusal, naming the file it concerns, when the server
// refused; else the session's reason (also for a malformed reply).
void print_sftp_reason(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, std::string_view path);
