// Where a copy starts: afresh, or after the bytes an earlier run left in a
// partial file that holds the start of this same source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "partials/source_identity.h"

struct ResumePoint {
    bool resumed = false;
    std::uint64_t offset = 0;  // bytes already in place; the copy continues here
    std::string problem;       // why it starts afresh instead
};

// Continues after the partial's bytes only when the identity recorded with
// it is the source's now; nothing recorded (a file from elsewhere) or a
// source of unknown identity starts afresh.
ResumePoint resume_point(const std::optional<SourceIdentity>& recorded,
                         const std::optional<SourceIdentity>& now, std::uint64_t partial_size);

// The last bytes of the partial file, compared with the source's at the same
// place before a copy continues: at most this many.
constexpr std::uint64_t overlap_limit = std::uint64_t{1} << 20;  // 1 MiB
constexpr std::uint64_t overlap_start(std::uint64_t offset) {
    return offset > overlap_limit ? offset - overlap_limit : 0;
}

// The problem given when that overlap differs.
extern const char* const source_changed;
