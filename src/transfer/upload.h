// An upload: a local file into the remote one, top to bottom.
#pragma once

#include <vector>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "cli/settings.h"

// Opens and checks the local file, copies it into the remote target and
// reports the rate. Returns the exit status; ends the process itself when the
// local file cannot be opened.
// `more_sessions`: those of the further connections, for the streams.
// `again_over`: set when the server closed the connection as a further
// channel was asked for, before any data went (see Copy::again_over).
int run_upload(LIBSSH2_SESSION* session, const std::vector<LIBSSH2_SESSION*>& more_sessions,
                 LIBSSH2_SFTP* sftp, const Settings& settings, std::size_t& again_over);
