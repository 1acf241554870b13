// Copies one file over SFTP, in either direction, and reports the rate.
#pragma once

#include <vector>

#include <libssh2.h>

#include "cli/settings.h"

// The action is "get" or "put" (checked with the command line). Returns the
// exit status (success, SFTP failure or incomplete copy). Ends the process
// itself when the local file cannot be opened. `more_sessions`: the further
// connections' sessions (-connections:M), blocking and logged in; the
// caller shuts them down afterwards. `again_over`: set when the server
// closed the connection as a further channel was asked for, before any data
// went: a new connection can make the copy over this many streams.
int run_transfer(LIBSSH2_SESSION* session, const std::vector<LIBSSH2_SESSION*>& more_sessions,
                 const Settings& settings, std::size_t& again_over);
