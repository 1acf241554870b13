/*
 * Checks how a copy into a folder gets its path and which file times can be kept. source_name
 * takes the last part of a path and inside_folder joins a name to a folder; both are told which
 * characters end a folder, so they serve remote and Windows paths alike.
 */
#include <gtest/gtest.h>

#include "copy/kept_times.h"
#include "partials/folder_target.h"

TEST(FolderTarget, TheSourceNameIsItsLastPart) {
    struct Case {
        const char* path;
        const char* ends;
        const char* name;
    };
    const Case cases[] = {
        {"/home/u/report.pdf", "/", "report.pdf"},
        {"report.pdf", "/", "report.pdf"},
        {"a/b/", "/", ""},
        {"/", "/", ""},
        {"a/.", "/", ""},
        {"..", "/", ""},
        {"...", "/", "..."},
        // A remote name is split at "/" only; the caller refuses a name that
        // holds a local separator.
        {"dir/a\\b", "/", "a\\b"},
        {"c:\\tmp\\hi.txt", "/\\:", "hi.txt"},
        {"c:hi.txt", "/\\:", "hi.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(source_name(c.path, c.ends), c.name) << c.path;
}

TEST(FolderTarget, OneSeparatorBetweenFolderAndName) {
    EXPECT_EQ(inside_folder("downloads", "f.bin", "/"), "downloads/f.bin");
    EXPECT_EQ(inside_folder("downloads/", "f.bin", "/"), "downloads/f.bin");
    EXPECT_EQ(inside_folder("/", "f.bin", "/"), "/f.bin");
    EXPECT_EQ(inside_folder("c:\\tmp\\", "f.bin", "/\\:"), "c:\\tmp\\f.bin");
    // The colon already ends the folder; a slash after it would turn a path relative to the
    // drive's current folder into one at its root.
    EXPECT_EQ(inside_folder("c:", "f.bin", "/\\:"), "c:f.bin");
}

TEST(KeptTimes, OnlyWhatSftpCarries) {
    struct Case {
        std::int64_t access, modify;
        bool fits;
    };
    // SFTP version 3 carries these times as unsigned 32-bit seconds, so 0xFFFFFFFF is the last
    // that fits.
    const Case cases[] = {{0, 0, true},
                          {1700000000, 1600000000, true},
                          {0xFFFFFFFFLL, 1, true},
                          {0x100000000LL, 1, false},
                          {1, -1, false}};
    for (const Case& c : cases)
        EXPECT_EQ(fits_sftp_times({true, c.access, c.modify}), c.fits) << c.access << " " << c.modify;
}

TEST(KeptTimes, RemoteTimesOnlyWhenTheServerSentThem) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    attributes.atime = 5;
    attributes.mtime = 7;
    // The times are filled in, but without the flag they must not count.
    EXPECT_FALSE(remote_times(attributes).known);
    attributes.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
    const SourceTimes times = remote_times(attributes);
    EXPECT_TRUE(times.known);
    EXPECT_EQ(times.access, 5);
    EXPECT_EQ(times.modify, 7);
}
