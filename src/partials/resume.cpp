#include "partials/resume.h"

const char* const source_changed = "the source changed since it was made";

ResumePoint resume_point(const std::optional<SourceIdentity>& recorded,
                         const std::optional<SourceIdentity>& now, std::uint64_t partial_size) {
    if (!now) return {false, 0, "the source's size and modification time are not known"};
    if (!recorded || partial_size > recorded->size)
        return {false, 0, "it is not a partial copy of this source"};
    if (*recorded != *now) return {false, 0, source_changed};
    return {true, partial_size, {}};
}
