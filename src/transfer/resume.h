// Where a copy starts: afresh, or after the bytes an earlier run left.
#pragma once

#include <cstdint>
#include <string>

struct ResumePoint {
    bool refused = false;
    std::uint64_t offset = 0;  // bytes already in place; the copy continues here
    std::string problem;       // why a resume is refused
};

// Continues after the partial's bytes when it is not longer than the source;
// a longer one, or a source of unknown size, cannot be continued without
// risking a file of mixed contents.
ResumePoint resume_point(bool partial_exists, std::uint64_t partial_size, bool source_size_known,
                         std::uint64_t source_size);
