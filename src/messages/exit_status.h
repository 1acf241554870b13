// Every exit status kestrix ends with, in one place.
#pragma once

enum ExitStatus : int {
    exit_success = 0,           // the copy completed
    exit_usage = 1,             // bad command line, library start-up, or action
    exit_local_file = 2,        // the local file cannot be opened
    exit_auth_failed = 3,       // login refused or no usable method
    exit_sftp_failed = 4,       // SFTP start-up or the remote open failed
    exit_incomplete = 5,        // the copy stopped before its end
    exit_connection = -1,       // connect, session, handshake or host key; 255 to the shell
};
