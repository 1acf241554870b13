/*
 * Picks the smaller chunk: 40000 stays 40000 against 65536 but becomes 32500 against 32500.
 */
#include "copy/chunk_size.h"

std::size_t chunk_size(std::int32_t buffersize, std::size_t fixed) {
    if (buffersize >= 1 && static_cast<std::size_t>(buffersize) <= fixed)
        return static_cast<std::size_t>(buffersize);
    return fixed;
}
