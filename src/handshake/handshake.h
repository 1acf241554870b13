// The SSH handshake, and why it failed when it did.
#pragma once

#include <string>

#include <libssh2.h>

// Performs the handshake on the connected socket and returns libssh2's
// result. Meanwhile what the server sends is copied into `server_start`
// (up to a limit that holds its version line and KEXINIT), since libssh2
// discards the server's proposal once negotiation has failed.
int perform_handshake(LIBSSH2_SESSION* session, libssh2_socket_t socket,
                      std::string& server_start);

// The "Reason: " line after a failed handshake: which kind of algorithm the
// server and kestrix share none of, and what the server offered; else the
// server's words when it refused the connection before its version line; else the
// library's own text. `compression` as passed to the preferences.
void print_handshake_reason(LIBSSH2_SESSION* session, int handshake_result,
                            const std::string& server_start, bool compression);

// In one text, for a further connection whose handshake failed: the server's
// refusal ("the server refused the connection: ...") when it sent one
// before its version line, else the library's own words.
std::string handshake_failure_text(LIBSSH2_SESSION* session, int handshake_result);
