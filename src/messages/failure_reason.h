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
// or the library is printed through here.
void print_reason(std::string_view text);

// Registers the library's disconnect callback, which keeps the message the
// server sends when it closes the connection.
void keep_disconnect_message(LIBSSH2_SESSION* session);

// "Reason: " and, for the session's last error: the server's disconnect
// message once it closed the connection, the limit when it did not answer in
// time, that it closed the SFTP channel, else the library's own text.
void print_session_reason(LIBSSH2_SESSION* session);

// The server's SFTP status when the server refused, else the session's reason
// (also for a malformed reply, where the status is 0).
void print_sftp_reason(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp);
