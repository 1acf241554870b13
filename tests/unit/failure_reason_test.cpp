/*
 * Checks the words sftp_status_text gives for libssh2's SFTP status codes. The std::string around
 * each result makes the comparison one of text.
 */
#include <gtest/gtest.h>

#include <string>

#include "session/failure_reason.h"

TEST(FailureReason, NamesSftpStatusCodes) {
    EXPECT_EQ(std::string(sftp_status_text(LIBSSH2_FX_NO_SUCH_FILE)), "No such file");
    EXPECT_EQ(std::string(sftp_status_text(LIBSSH2_FX_PERMISSION_DENIED)), "Permission denied");
    EXPECT_EQ(std::string(sftp_status_text(LIBSSH2_FX_FAILURE)), "Failure");
    EXPECT_EQ(std::string(sftp_status_text(LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM)),
              "No space on the file system");
    EXPECT_EQ(std::string(sftp_status_text(LIBSSH2_FX_LINK_LOOP)), "Link loop");
    // LINK_LOOP is the highest status code libssh2 defines, so the next number tests the fallback
    // text.
    EXPECT_EQ(std::string(sftp_status_text(LIBSSH2_FX_LINK_LOOP + 1)), "Unknown SFTP status");
}
