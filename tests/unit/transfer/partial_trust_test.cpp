/*
 * Feeds descriptions of found files to distrust, which answers with the reason not to use a file,
 * or with an empty text when it may be used. No real files are needed, as the facts are passed in
 * as values.
 */
#include <gtest/gtest.h>

#include "transfer/partial_trust.h"

namespace {

TEST(PartialTrust, OnlyAFileOfOnesOwnThatNobodyElseCanChangeIsUsed) {
    struct Case {
        FoundFile file;
        const char* why;
    };
    // Where two reasons apply the earlier check wins: a file of another account with mode 0666 is
    // reported for its owner, not for being writable.
    const Case cases[] = {
        {{true, true, true, 1, 0600}, ""},
        {{true, true, true, 1, 0644}, ""},  // readable by others is no risk to the copy
        {{true, true, true, 1, 0400}, ""},
        {{false, true, true, 1, 0600}, "it is not a regular file"},
        {{true, false, false, 1, 0600}, "it cannot be told whose file it is"},
        {{true, true, false, 1, 0600}, "it belongs to another account"},
        {{true, true, false, 1, 0666}, "it belongs to another account"},
        {{true, true, true, 2, 0600}, "it has another name (a hard link)"},
        {{true, true, true, 1, 0620}, "others may write to it"},
        {{true, true, true, 1, 0602}, "others may write to it"},
        {{true, true, true, 1, 0666}, "others may write to it"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(distrust(c.file), c.why) << c.file.regular << c.file.own << c.file.links
                                           << " " << std::oct << c.file.mode;
}

}  // namespace
