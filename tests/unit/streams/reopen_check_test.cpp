/*
 * Plays through ReopenCheck, which decides whether a further open of a file being written may go
 * ahead. ask says wait until the streams have drained and then open_and_check; found reports the
 * size seen after that open, and its result lets later opens go at once, asks for another check or
 * fails for good. The second test covers withdraw.
 */
#include <gtest/gtest.h>

#include <vector>

#include "streams/reopen_check.h"

namespace {

using Go = ReopenCheck::Go;

// One further open asked for: the state of the streams, what the check says,
// and, for a checked open, the size its FSTAT shows (-1: none).
struct Ask {
    bool drained;
    std::uint64_t written;
    Go go;
    long long size = -2;  // -2: no FSTAT follows
};

TEST(ReopenCheck, OpensOnlyOnceTheStreamsHaveDrainedAndTrustsAFileThatKeptItsBytes) {
    struct Case {
        const char* name;
        // Bytes in the file before the first ask. They count as written: 500 here with 0 written
        // and a size of 0 fails with "500 bytes written, 0 left".
        std::uint64_t start;
        std::vector<Ask> asks;
        bool failed;
        std::uint64_t kept;
        const char* reason;
    };
    const Case cases[] = {
        {"kept: later opens go at once", 0,
         {{false, 100, Go::wait}, {true, 100, Go::open_and_check, 100}, {false, 900, Go::open}},
         false, 0, ""},
        {"grown meanwhile", 0, {{true, 100, Go::open_and_check, 150}, {false, 0, Go::open}},
         false, 0, ""},
        {"emptied", 0, {{true, 100, Go::open_and_check, 0}, {true, 100, Go::wait}}, true, 0,
         "100 bytes written, 0 left"},
        {"cut short", 0, {{true, 100, Go::open_and_check, 40}}, true, 40,
         "100 bytes written, 40 left"},
        {"no size", 0, {{true, 100, Go::open_and_check, -1}}, true, 0, "no size"},
        // With nothing written an emptied file looks the same: checked again.
        {"nothing written yet", 0,
         {{true, 0, Go::open_and_check, 0}, {true, 100, Go::open_and_check, 0}}, true, 0,
         "100 bytes written, 0 left"},
        {"a resumed file's own bytes count", 500, {{true, 0, Go::open_and_check, 0}}, true, 0,
         "500 bytes written, 0 left"},
    };
    for (const Case& c : cases) {
        ReopenCheck check(c.start);
        for (const Ask& ask : c.asks) {
            EXPECT_EQ(check.ask(ask.drained, ask.written), ask.go) << c.name;
            // The streams are held while an open waits or is being checked. After a failure ask
            // still says wait, but nothing is held any more.
            EXPECT_EQ(check.holding(), ask.go != Go::open && !check.failed()) << c.name;
            if (ask.size == -2) continue;
            // This ask comes before found, so the open just granted is still unanswered and even
            // drained streams must wait.
            EXPECT_EQ(check.ask(true, ask.written), Go::wait) << c.name << ": one check at a time";
            // The -1 for a missing size is passed as false and 0, since a cast would make it a
            // huge size.
            check.found(ask.size >= 0, ask.size < 0 ? 0 : static_cast<std::uint64_t>(ask.size));
        }
        EXPECT_EQ(check.failed(), c.failed) << c.name;
        EXPECT_FALSE(check.holding()) << c.name;
        if (c.failed) {
            EXPECT_EQ(check.kept(), c.kept) << c.name;
            EXPECT_EQ(check.reason(), c.reason) << c.name;
        }
    }
}

TEST(ReopenCheck, AnOpenNoLongerWantedLetsTheStreamsGoOn) {
    ReopenCheck check(0);
    EXPECT_EQ(check.ask(false, 10), Go::wait);
    EXPECT_TRUE(check.holding());
    check.withdraw();
    EXPECT_FALSE(check.holding());
    // Withdrawing drops the request but not the need for a check, so the next ask does not get a
    // plain open.
    EXPECT_EQ(check.ask(true, 10), Go::open_and_check);
}

}  // namespace
