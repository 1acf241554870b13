/*
 * Checks the message for a new file whose permissions could not be set, built from the wished
 * mode, the mode it was created with and the server's refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "partials/mode_wish.h"

TEST(ModeWish, SaysWhichBitsAreMissingAndWhenThatMattersForPrivacy) {
    const std::string refusal = "/home/u/s.bin: Permission denied (SFTP status 3)";
    const std::string start = "Permissions ";
    const std::string middle = " not set: " + refusal + "; it has the server's default for a new file (at most ";
    struct Case {
        unsigned long wished;
        unsigned long created;
        std::string tail;
    };
    // The privacy note appears when the created mode grants a bit the wish lacks: 0644 against
    // 0640 lets others read, while 0600 against 0644 only grants less.
    const Case cases[] = {
        {0640, 0644, "0640" + middle + "0644), not as private as 0640"},
        {0600, 0644, "0600" + middle + "0644), not as private as 0600"},
        {0600, 0660, "0600" + middle + "0660), not as private as 0600"},
        {0644, 0600, "0644" + middle + "0600)"},
        {0644, 0644, "0644" + middle + "0644)"},
        {0755, 0644, "0755" + middle + "0644)"},      // only the owner's execute bit missing
        {0700, 0600, "0700" + middle + "0600)"},
        {04755, 0755, "4755" + middle + "0755)"},
    };
    for (const Case& c : cases) EXPECT_EQ(unset_mode_line(c.wished, c.created, refusal), start + c.tail);
}
