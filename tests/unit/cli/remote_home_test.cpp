#include <gtest/gtest.h>

#include "cli/remote_home.h"

TEST(RemoteHome, ALeadingTildeIsTheLoginFolder) {
    const struct {
        const char* path;
        const char* sent;
    } cases[] = {
        {"~/up.bin", "up.bin"},
        {"~/a/b/c.bin", "a/b/c.bin"},
        {"~", "."},
        {"~/", "."},
        {"~///", "."},
        // Never turned into an absolute path.
        {"~//etc/x", "etc/x"},
        {"~/ spaced", " spaced"},
        // Another user's home and tildes elsewhere are the server's to read.
        {"~other/x", "~other/x"},
        {"~~", "~~"},
        {"/home/~/x", "/home/~/x"},
        {"/abs/x", "/abs/x"},
        {"rel/x", "rel/x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_home_path(c.path), c.sent) << c.path;
}
