#include <gtest/gtest.h>

#include "copy/progress_meter.h"
#include "memory_stream.h"

TEST(ProgressMeter, FormatsDoneTotalPercentRateAndTimeLeft) {
    constexpr std::uint64_t mb = 1048576;
    struct Case {
        std::uint64_t done;
        bool known;
        std::uint64_t total;
        double rate;
        const char* expected;
    };
    const Case cases[] = {
        {0, true, 64 * mb, 0, "0.00 of 64.00 MB  0%  0.00 MB/s  --:-- left"},
        {16 * mb, true, 64 * mb, 8.0 * mb, "16.00 of 64.00 MB  25%  8.00 MB/s  0:06 left"},
        {mb, true, 7201 * mb, 1.0 * mb, "1.00 of 7201.00 MB  0%  1.00 MB/s  2:00:00 left"},
        {64 * mb, true, 64 * mb, 5.0 * mb, "64.00 of 64.00 MB  100%  5.00 MB/s  0:00 left"},
        {0, true, 0, 0, "0.00 of 0.00 MB  100%  0.00 MB/s  0:00 left"},
        {3 * mb / 2, false, 0, 2.5 * mb, "1.50 MB  2.50 MB/s"},
        {5ull << 32, true, 6ull << 32, 1.0, "20480.00 of 24576.00 MB  83%  0.00 MB/s  --:-- left"},
        // More than the reported size arrived: capped, and no time left is guessed.
        {32 * mb, true, 1, 8.0 * mb, "32.00 of 0.00 MB  100%  8.00 MB/s  --:-- left"},
        {~0ull, true, 3, 1.0 * mb, "17592186044416.00 of 0.00 MB  100%  1.00 MB/s  --:-- left"},
        {mb + 1, true, mb, 1.0 * mb, "1.00 of 1.00 MB  100%  1.00 MB/s  --:-- left"},
        {mb - 1, true, mb, 1.0 * mb, "1.00 of 1.00 MB  99%  1.00 MB/s  0:00 left"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_progress(c.done, c.known, c.total, c.rate), c.expected) << c.expected;
}

TEST(ProgressMeter, ClearingBlanksWhatWasDrawn) {
    MemoryStream out;
    ProgressMeter meter = start_meter(out.file(), false, 0);
    const std::string drawn = "\r0.00 MB  0.00 MB/s";
    EXPECT_EQ(out.text(), drawn);
    clear_meter(meter);
    EXPECT_EQ(out.text(), drawn + "\r" + std::string(drawn.size() - 1, ' ') + "\r");
    clear_meter(meter);  // nothing drawn since: nothing to blank
    EXPECT_EQ(out.text(), drawn + "\r" + std::string(drawn.size() - 1, ' ') + "\r");
}
