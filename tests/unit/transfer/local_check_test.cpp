/*
 * Checks how local_folder_of cuts a path at its last folder end, with the set of ending characters
 * passed in so that both path styles can be tested on one platform.
 */
#include <gtest/gtest.h>

#include "transfer/local_check.h"

TEST(LocalCheck, TheFolderALocalPathIsIn) {
    const struct {
        const char* path;
        const char* ends;
        const char* folder;
    } cases[] = {
        {"x.bin", "/", "."},
        {"a/x.bin", "/", "a"},
        {"/srv/a/x.bin", "/", "/srv/a"},
        {"/x.bin", "/", "/"},
        {"a//x.bin", "/", "a/"},
        {"missing/", "/", "missing"},
        // Windows: backslashes and drives too.
        {"C:\\x.bin", "/\\:", "C:\\"},
        {"C:x.bin", "/\\:", "C:"},
        {"C:\\tmp\\x.bin", "/\\:", "C:\\tmp"},
        {"C:/tmp/x.bin", "/\\:", "C:/tmp"},
        {"\\x.bin", "/\\:", "\\"},
        {"a\\b\\x.bin", "/", "."},
    };
    // One separator is dropped, so a//x.bin gives a/, but a root keeps its own. With no separator
    // the folder is the current one.
    for (const auto& c : cases) EXPECT_EQ(local_folder_of(c.path, c.ends), c.folder) << c.path;
}
