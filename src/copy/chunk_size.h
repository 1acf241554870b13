// The size of each read or write call of one copy.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t download_chunk = 65536;
constexpr std::size_t upload_chunk = 32500;

// A -b value from 1 up to the fixed size lowers the chunk; any other keeps it.
std::size_t chunk_size(std::int32_t buffersize, std::size_t fixed);
