// Acknowledging the server's packets at once while requests and replies
// alternate, so that its next reply is not held back.
#pragma once

#include <libssh2.h>

// From here on, every receive of the session that got bytes acknowledges
// them at once. A server that leaves Nagle's algorithm on (OpenSSH's sshd
// before the login ends) holds a second small reply until its first is
// acknowledged; with nothing to send, the client's system would delay that
// acknowledgement by up to 40 ms. Wraps the session's receive function.
void acknowledge_promptly(LIBSSH2_SESSION* session);

// Back to the system's own timing, for a copy: its stream of data needs no
// acknowledgement per receive, and each would add packets to the link.
void acknowledge_as_usual();
