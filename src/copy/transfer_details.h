// What the SFTP session offered and what the copy used, for -v:1.
#pragma once

#include <cstddef>

#include <libssh2.h>
#include <libssh2_sftp.h>

// The SFTP protocol version in use and the extensions the server listed.
void print_sftp_details(LIBSSH2_SFTP* sftp);
// The deepest the request pipeline ran during a copy. Sampled only when
// `sampled` is set (-v), since each sample walks the outstanding requests.
struct InFlight {
    bool sampled = false;
    std::size_t most_bytes = 0;
    std::size_t most_requests = 0;
};

// Takes one sample, after a read or write call on the handle.
void note_in_flight(InFlight& peak, LIBSSH2_SFTP_HANDLE* handle);

// The channel's windows each way after the copy, the most requests that
// were in flight, and the chunk of each read or write call.
void print_window_details(LIBSSH2_SFTP* sftp, std::size_t chunk, bool put, const InFlight& peak);
