#include <gtest/gtest.h>

#include "transfer/resume.h"

namespace {

TEST(ResumePoint, ContinuesOnlyAfterAPrefixThatCanBeTheSources) {
    struct Case {
        bool exists;
        std::uint64_t partial;
        bool known;
        std::uint64_t source;
        bool refused;
        std::uint64_t offset;
    };
    const Case cases[] = {
        {false, 0, false, 0, false, 0},       // nothing left: from the start
        {false, 99, true, 10, false, 0},      // the size of a missing file means nothing
        {true, 0, true, 10, false, 0},
        {true, 4, true, 10, false, 4},
        {true, 10, true, 10, false, 10},      // complete already: only the rename is left
        {true, 11, true, 10, true, 0},        // longer than the source
        {true, 5000000000, true, 6000000000, false, 5000000000},
        {true, 4, false, 0, true, 0},         // no size to compare with
    };
    for (const Case& c : cases) {
        const ResumePoint point = resume_point(c.exists, c.partial, c.known, c.source);
        EXPECT_EQ(point.refused, c.refused) << c.partial << " of " << c.source;
        EXPECT_EQ(point.offset, c.offset) << c.partial << " of " << c.source;
        EXPECT_EQ(point.problem.empty(), !c.refused);
    }
}

TEST(ResumePoint, ARefusalGivesBothSizes) {
    EXPECT_EQ(resume_point(true, 11, true, 10).problem,
              "it holds 11 bytes, more than the 10 of the source");
}

}  // namespace
