// What the SFTP session offered and what the copy used, for -v:1.
#pragma once

#include <cstddef>

#include <libssh2.h>
#include <libssh2_sftp.h>

// The SFTP protocol version in use and the extensions the server listed.
void print_sftp_details(LIBSSH2_SFTP* sftp);
// The channel's windows each way after the copy, the size of each request
// and the most that were kept in flight.
void print_window_details(LIBSSH2_SFTP* sftp, std::size_t request_size);
