// Copies one file over SFTP, in either direction, and reports the rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <libssh2.h>

#include "cli/settings.h"

constexpr std::size_t download_chunk = 65536;
constexpr std::size_t upload_chunk = 32500;

// A -b value from 1 up to the fixed size lowers the chunk; any other keeps it.
std::size_t chunk_size(std::int32_t buffersize, std::size_t fixed);

// The action is "get" or "put" (checked with the command line). Returns the
// exit status (success, SFTP failure or incomplete copy). Ends the process
// itself when the local file cannot be opened. `more_sessions`: the further
// connections' sessions (-connections:M), blocking and logged in; the
// caller shuts them down afterwards.
int run_transfer(LIBSSH2_SESSION* session, const std::vector<LIBSSH2_SESSION*>& more_sessions,
                 const Settings& settings);
