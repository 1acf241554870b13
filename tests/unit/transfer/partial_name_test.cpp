#include <gtest/gtest.h>

#include "transfer/partial_name.h"

namespace {

TEST(PartialName, SitsBesideTheTargetUnderADottedName) {
    struct Case {
        const char *target, *folder_ends, *partial;
    };
    const Case cases[] = {
        {"report.txt", "/", ".report.txt.kestrix-part"},
        {"/home/tuvik/report.txt", "/", "/home/tuvik/.report.txt.kestrix-part"},
        {"a/b/.hidden", "/", "a/b/..hidden.kestrix-part"},
        {"/a:b:c.txt", "/", "/.a:b:c.txt.kestrix-part"},
        // Windows local paths: backslashes and a drive's colon end folders too.
        {"c:\\tmp\\hi.txt", "/\\:", "c:\\tmp\\.hi.txt.kestrix-part"},
        {"c:hi.txt", "/\\:", "c:.hi.txt.kestrix-part"},
        {"dir\\name", "/", ".dir\\name.kestrix-part"},
        // No file named: no partial file.
        {"/home/tuvik/", "/", ""},
        {"", "/", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(partial_name(c.target, c.folder_ends), c.partial) << c.target;
}

}  // namespace
