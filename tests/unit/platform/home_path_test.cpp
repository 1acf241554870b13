#include <gtest/gtest.h>

#include "platform/home_path.h"

TEST(HomePath, ALeadingTildeIsTheHomeFolder) {
    const struct {
        const char* path;
        const char* home;
        const char* expanded;
    } cases[] = {
        {"~/.ssh/id_rsa", "/home/tuvik", "/home/tuvik/.ssh/id_rsa"},
        {"~", "/home/tuvik", "/home/tuvik"},
        {"~/", "/home/tuvik", "/home/tuvik/"},
        {"~/a/b.bin", "/home/tuvik", "/home/tuvik/a/b.bin"},
        // No home known: the path stays as written.
        {"~/.ssh/id_rsa.pub", "", "~/.ssh/id_rsa.pub"},
        {"~", "", "~"},
        // Another user's home, a tilde inside a name or further on: not ours.
        {"~other/key", "/home/tuvik", "~other/key"},
        {"~~", "/home/tuvik", "~~"},
        {"~x", "/home/tuvik", "~x"},
        {"a/~/b", "/home/tuvik", "a/~/b"},
        {"/abs/key", "/home/tuvik", "/abs/key"},
        {"", "/home/tuvik", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::expand_home(c.path, c.home), c.expanded) << c.path;
}
