#include "copy/source_change.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    SourceIdentity after;
    const char* said;
};

TEST(SourceChange, NamesWhatDifferedAfterTheLastByte) {
    const SourceIdentity before{1000, 1766700000, 123};
    const Case cases[] = {
        {{1000, 1766700000, 123}, ""},
        {{1500, 1766700000, 123}, "its size went from 1000 to 1500 bytes"},
        {{10, 1766700009, 0}, "its size went from 1000 to 10 bytes"},  // size named first
        {{1000, 1766700001, 123}, "its modification time changed"},
        {{1000, 1766700000, 124}, "its modification time changed"},    // within the second
    };
    for (const Case& c : cases) EXPECT_EQ(source_change(before, c.after), c.said);
}

}  // namespace
