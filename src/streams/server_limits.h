// What some servers allow a client, known beforehand, keyed by the software
// the server names in its identification string ("SSH-2.0-mod_sftp"), as
// OpenSSH's client keeps its compat table: asking for more would cost the
// whole connection.
#pragma once

#include <cstddef>
#include <string_view>

struct ServerLimits {
    std::size_t most_channels = 0;  // per connection; 0 for no known limit
    // It closes the connection when asked for one channel more than it
    // allows (a limit its configuration may lower): the further channels are
    // opened before any data is written, so that nothing is lost with it.
    bool closes_past_limit = false;
    const char* server = "";        // the server's name, for the line that says so
};

ServerLimits limits_of(std::string_view identification);
