/*
 * Checks the wording of failures: SFTP status codes become names, a reason becomes a line, and a
 * refused path is joined with its status. Control bytes are turned into escapes so that a terminal
 * shows them as text instead of acting on them.
 */
#include <gtest/gtest.h>

#include <string>

#include "messages/failure_reason.h"

TEST(FailureReason, NamesSftpStatusCodes) {
    EXPECT_EQ(std::string(sftp_status_text(LIBSSH2_FX_NO_SUCH_FILE)), "No such file");
    EXPECT_EQ(std::string(sftp_status_text(LIBSSH2_FX_PERMISSION_DENIED)), "Permission denied");
    EXPECT_EQ(std::string(sftp_status_text(LIBSSH2_FX_FAILURE)), "Failure");
    EXPECT_EQ(std::string(sftp_status_text(LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM)),
              "No space on the file system");
    EXPECT_EQ(std::string(sftp_status_text(LIBSSH2_FX_LINK_LOOP)), "Link loop");
    // One past the last code named here: a status without a name must still give a text.
    EXPECT_EQ(std::string(sftp_status_text(LIBSSH2_FX_LINK_LOOP + 1)), "Unknown SFTP status");
}

TEST(FailureReason, ReasonLineEscapesOnlyForATerminal) {
    struct Case {
        std::string text;
        bool terminal;
        std::string line;
    };
    // An escape is a backslash and three octal digits: the bell becomes \007 and a newline \012,
    // while the UTF-8 bytes of a letter pass unchanged.
    const Case cases[] = {
        {"No such file", true, "Reason: No such file\n"},
        {"bye\033]0;owned\a", true, "Reason: bye\\033]0;owned\\007\n"},
        {"bye\033]0;owned\a", false, "Reason: bye\033]0;owned\a\n"},
        {"Zugriff verweigert: \xc3\xbc", true, "Reason: Zugriff verweigert: \xc3\xbc\n"},
        {"two\nlines", true, "Reason: two\\012lines\n"},
        {"", true, "Reason: \n"},
    };
    for (const Case& c : cases) EXPECT_EQ(reason_line(c.text, c.terminal), c.line) << c.text;
}

TEST(FailureReason, RefusalNamesTheFileAndTheStatus) {
    EXPECT_EQ(refusal_text("/home/u/s.bin", LIBSSH2_FX_FAILURE),
              "/home/u/s.bin: Failure (SFTP status 4)");
    // There is no terminal flag here, and the path is escaped all the same.
    EXPECT_EQ(refusal_text("/tmp/a\033[2Jb", LIBSSH2_FX_PERMISSION_DENIED),
              "/tmp/a\\033[2Jb: Permission denied (SFTP status 3)");
}
