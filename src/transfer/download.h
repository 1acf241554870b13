// A download: the remote file into a local one, top to bottom.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "cli/settings.h"

// Opens and checks the remote file, copies it into the local target and
// reports the rate. Returns the exit status; ends the process itself when the
// local file cannot be opened.
int run_download(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const Settings& settings);
