#include <gtest/gtest.h>

#include "copy/report.h"
#include "memory_stream.h"

TEST(Report, FormatsAmountAndRate) {
    struct Case {
        std::uint64_t bytes;
        double seconds;
        const char* expected;
    };
    const Case cases[] = {
        {0, 0.5, "Transferred 0.000 MB\nput took 0.500 seconds = 0.00 MB/sec\n"},
        {3 * 1048576ull, 1.5, "Transferred 3.000 MB\nput took 1.500 seconds = 2.00 MB/sec\n"},
        {5ull << 30, 2.0, "Transferred 5120.000 MB\nput took 2.000 seconds = 2560.00 MB/sec\n"},
        {1048576, 0.0, "Transferred 1.000 MB\nput took 0.000 seconds = inf MB/sec\n"},
    };
    for (const Case& c : cases) {
        MemoryStream out;
        print_report(out.file(), "put", c.bytes, c.seconds);
        EXPECT_EQ(out.text(), c.expected);
    }
}

TEST(Report, NothingInNoTimeIsNotANumber) {
    MemoryStream out;
    print_report(out.file(), "get", 0, 0.0);
    const std::string text = out.text();
    EXPECT_EQ(text.rfind("Transferred 0.000 MB\nget took 0.000 seconds = ", 0), 0u);
    EXPECT_NE(text.find("nan MB/sec\n"), std::string::npos);
}
