/*
 * Checks distrust, which looks at the facts found about a file and returns the first reason not to
 * use it, or an empty text.
 */
#include <gtest/gtest.h>

#include "partials/partial_trust.h"

namespace {

TEST(PartialTrust, OnlyAFileOfOnesOwnThatNobodyElseCanChangeIsUsed) {
    struct Case {
        // Filled by position as regular, owner_known, own, links, others_may_write and
        // private_folder. Rows with five values rely on private_folder being false by default.
        FoundFile file;
        const char* why;
    };
    // The rows also fix the order of the checks: the third fails on type, owner, links and write
    // access but reports the type.
    const Case cases[] = {
        {{true, true, true, 1, false}, ""},
        {{false, true, true, 1, false}, "it is not a regular file"},
        {{false, true, false, 2, true}, "it is not a regular file"},  // the first reason given
        {{true, false, false, 1, false}, "it cannot be told whose file it is"},
        {{true, true, false, 1, false}, "it belongs to another account"},
        {{true, true, false, 1, true}, "it belongs to another account"},
        {{true, true, true, 2, false}, "it has another name (a hard link)"},
        {{true, true, true, 1, true}, "others may write to it"},
        // No owner known: a private folder vouches for the file, nothing else.
        {{true, false, false, 1, false, true}, ""},
        {{true, false, false, 1, true, true}, "others may write to it"},
        {{false, false, false, 1, false, true}, "it is not a regular file"},
        {{true, true, false, 1, false, true}, "it belongs to another account"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(distrust(c.file), c.why) << c.file.regular << c.file.owner_known << c.file.own
                                           << c.file.links << c.file.others_may_write
                                           << c.file.private_folder;
}

}  // namespace
