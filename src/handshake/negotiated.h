// What the handshake settled, for -v:1.
#pragma once

#include <libssh2.h>

// The server's identification string, the key exchange, host key type and
// fingerprint, and the cipher, MAC and compression each way, one line each.
void print_negotiated(LIBSSH2_SESSION* session);
