// How a connection ended without the server's disconnect message, in words a
// user understands, naming what the run was doing.
#pragma once

#include <string>
#include <string_view>

struct ConnectionEnd {
    enum class Kind { open, closed, broken };
    Kind kind = Kind::open;
    std::string error;  // the system's text for a broken connection
};

// What one receive or send result of the socket says: a receive of 0 bytes
// is the server closing the connection, as is a send refused with EPIPE; any
// other failure but "try again" (-EAGAIN) breaks it. result is the library's
// convention: bytes, or minus errno.
ConnectionEnd connection_end_of(long result, bool received, std::string_view error_text);

// "the server closed the connection while starting SFTP", "the connection was
// lost during the upload (Connection reset by peer)"; without a stage the
// sentence ends after "connection" or "lost". Empty while open.
std::string lost_connection_text(const ConnectionEnd& end, std::string_view stage);
