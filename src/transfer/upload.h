// An upload: a local file into the remote one, top to bottom.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "cli/settings.h"

// Opens and checks the local file, copies it into the remote target and
// reports the rate. Returns the exit status; ends the process itself when the
// local file cannot be opened.
int run_upload(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const Settings& settings);
