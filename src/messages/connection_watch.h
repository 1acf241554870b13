// How the connection to the server ended, seen at its socket, and what the
// run was doing then: the words for a connection that ends without the
// server's disconnect message.
#pragma once

#include <cstdint>
#include <string_view>

#include <libssh2.h>

#include "messages/lost_connection.h"

// Wraps the session's receive and send functions: the first result that ends
// the connection (the server closing it, a reset) is kept, whichever of the
// run's connections it ended. Watching a session twice changes nothing.
void watch_connection(LIBSSH2_SESSION* session);
const ConnectionEnd& connection_end();
// A new connection takes the place of one that ended: the run's end is
// open again.
void forget_connection_end();
// Bytes received on every watched session so far: a loop over several
// channels tells by it whether a pass took anything off the sockets.
std::uint64_t bytes_received();

// What the run is doing, in the words that end the sentence "the server
// closed the connection ..." ("during the upload"); set by each stage.
void set_connection_stage(std::string_view words);
std::string_view connection_stage();
