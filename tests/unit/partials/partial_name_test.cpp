#include <gtest/gtest.h>

#include "partials/partial_name.h"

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

namespace {

TEST(PartialName, LaterNamesAndTheRecordSitBesideTheFirst) {
    EXPECT_EQ(partial_name_at("/d/.r.bin.kestrix-part", 0), "/d/.r.bin.kestrix-part");
    EXPECT_EQ(partial_name_at("/d/.r.bin.kestrix-part", 1), "/d/.r.bin.kestrix-part-2");
    EXPECT_EQ(partial_name_at("/d/.r.bin.kestrix-part", partial_names - 1),
              "/d/.r.bin.kestrix-part-" + std::to_string(partial_names));
    EXPECT_EQ(source_record_name("/d/.r.bin.kestrix-part-2"), "/d/.r.bin.kestrix-part-2.source");
    // No target's partial names are another's: theirs all end in
    // ".kestrix-part" or ".kestrix-part-N", and a record's never does.
    EXPECT_NE(partial_name("r.bin-2", "/"), partial_name_at(partial_name("r.bin", "/"), 1));
}

}  // namespace
