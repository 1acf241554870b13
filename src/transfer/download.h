// A download: the remote file into a local one, top to bottom.
#pragma once

#include <vector>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "cli/settings.h"

// Opens and checks the remote file, copies it into the local target and
// reports the rate. Returns the exit status; ends the process itself when the
// local file cannot be opened.
// `more_sessions`: those of the further connections, for the streams.
int run_download(LIBSSH2_SESSION* session, const std::vector<LIBSSH2_SESSION*>& more_sessions,
                 LIBSSH2_SFTP* sftp, const Settings& settings);
