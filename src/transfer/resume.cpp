/*
 * Judges a resume by existence and the two sizes alone; the partial's bytes are not compared with
 * the source's.
 */
#include "transfer/resume.h"

ResumePoint resume_point(bool partial_exists, std::uint64_t partial_size, bool source_size_known,
                         std::uint64_t source_size) {
    if (!partial_exists) return {};
    if (!source_size_known)
        return {true, 0, "the size of the source is unknown, so it cannot be compared"};
    if (partial_size > source_size)
        return {true, 0,
                "it holds " + std::to_string(partial_size) + " bytes, more than the " +
                    std::to_string(source_size) + " of the source"};
    // Equal sizes pass too: 500 bytes of 500 give offset 500, the source's end.
    return {false, partial_size, {}};
}
