/*
 * Checks when a partial copy may be continued and where the overlap before that point starts.
 * resume_point compares the recorded source identity with the present one and with the partial
 * file's size, and gives an offset or a problem.
 */
#include <gtest/gtest.h>

#include "partials/resume.h"

namespace {

TEST(ResumePoint, ContinuesOnlyAPartialCopyOfTheSameSource) {
    const SourceIdentity source{1000, 1700000000, 5};
    struct Case {
        // An empty optional means the identity is not known; which of the two is missing decides
        // the problem reported.
        std::optional<SourceIdentity> recorded, now;
        std::uint64_t partial;
        bool resumed;
        const char* problem;
    };
    const char* const changed = "the source changed since it was made";
    const char* const elsewhere = "it is not a partial copy of this source";
    const Case cases[] = {
        {source, source, 0, true, ""},
        {source, source, 400, true, ""},
        {source, source, 1000, true, ""},  // complete already: only the rename is left
        {source, SourceIdentity{1001, 1700000000, 5}, 400, false, changed},  // longer now
        {source, SourceIdentity{999, 1700000000, 5}, 400, false, changed},   // shorter now
        {source, SourceIdentity{1000, 1700000001, 5}, 400, false, changed},  // rewritten
        {source, SourceIdentity{1000, 1700000000, 6}, 400, false, changed},
        {source, source, 1001, false, elsewhere},  // more than the source had
        {std::nullopt, source, 400, false, elsewhere},  // no record: an old target, a stray file
        {source, std::nullopt, 400, false,
         "the source's size and modification time are not known"},
    };
    for (const Case& c : cases) {
        const ResumePoint point = resume_point(c.recorded, c.now, c.partial);
        EXPECT_EQ(point.resumed, c.resumed) << c.partial;
        // A refused resume must give offset 0 even though the partial file holds bytes.
        EXPECT_EQ(point.offset, c.resumed ? c.partial : 0) << c.partial;
        EXPECT_EQ(point.problem, c.problem) << c.partial;
    }
}

TEST(ResumePoint, TheOverlapIsTheLastMebibyteBeforeTheOffset) {
    EXPECT_EQ(overlap_start(0), 0u);
    // An offset below 1048576 would wrap around in the unsigned subtraction, so the start stays at
    // 0; 1048577 is the first to give 1.
    EXPECT_EQ(overlap_start(1000), 0u);
    EXPECT_EQ(overlap_start(1048576), 0u);
    EXPECT_EQ(overlap_start(1048577), 1u);
    // This offset needs more than 32 bits, so a narrowed type would show here.
    EXPECT_EQ(overlap_start(5000000000), 5000000000u - 1048576);
}

}  // namespace
