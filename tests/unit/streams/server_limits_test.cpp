/*
 * Runs SSH identification strings through limits_of and checks the limits that come back. Only the
 * exact software name mod_sftp after SSH-2.0- matches; a version after a slash, a comment after a
 * space or a line end may follow it.
 */
#include <gtest/gtest.h>

#include "streams/server_limits.h"

namespace {

TEST(ServerLimits, KnowsTheServersOfTheTableByTheirIdentificationOnly) {
    struct Case {
        const char* identification;
        std::size_t most_channels;
    };
    const Case cases[] = {
        {"SSH-2.0-mod_sftp", 10},
        {"SSH-2.0-mod_sftp/1.1.1", 10},
        {"SSH-2.0-mod_sftp some comment", 10},
        {"SSH-2.0-mod_sftp\r\n", 10},
        {"SSH-2.0-mod_sftpx", 0},          // another name that starts the same
        {"SSH-2.0-OpenSSH_9.2p1 mod_sftp", 0},  // a comment is not the software
        {"SSH-1.99-mod_sftp", 0},
        {"SSH-2.0-Erlang/5.1.4.7", 0},
        {"SSH-2.0-OpenSSH_10.0", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(limits_of(c.identification).most_channels, c.most_channels) << c.identification;
    EXPECT_STREQ(limits_of("SSH-2.0-mod_sftp").server, "ProFTPD's mod_sftp");
    // The flag goes with the channel count: the identification given 10 has it set, the one given
    // 0 has it clear.
    EXPECT_TRUE(limits_of("SSH-2.0-mod_sftp/1.1.1").closes_past_limit);
    EXPECT_FALSE(limits_of("SSH-2.0-OpenSSH_10.0").closes_past_limit);
}

}  // namespace
