#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "copy/token_bucket.h"

namespace {

using Moves = std::vector<std::pair<double, std::uint64_t>>;  // when, how many bytes

// Every 5-second stretch after the first second, in steps of 50 ms, holds
// within 5 % of the rate.
void expect_held(const Moves& moves, double rate, double end) {
    for (double from = 1; from + 5 <= end; from += 0.05) {
        double bytes = 0;
        for (const auto& [when, count] : moves)
            if (when >= from && when < from + 5) bytes += static_cast<double>(count);
        EXPECT_NEAR(bytes / 5, rate, rate * 0.05) << "from " << from;
    }
}

struct Copy {
    const char* name;
    double rate;
    std::uint64_t chunk;
    int callers;         // each takes, waits, moves, and takes again
    double call_time;    // what each call takes besides the wait
};

}  // namespace

TEST(TokenBucket, WaitingCallersKeepToTheRateTogether) {
    const Copy copies[] = {
        {"OneStreamDownload", 1048576, 65536, 1, 0.001},
        {"FourThreads", 1048576, 16384, 4, 0.003},
        {"UploadChunks", 512000, 32000, 1, 0.0},
        {"TinyRate", 100, 6, 1, 0.01},
        {"EightSlowCallers", 2097152, 131072, 8, 0.02},
    };
    for (const Copy& c : copies) {
        SCOPED_TRACE(c.name);
        TokenBucket bucket(c.rate, c.rate / 16, 0);
        std::vector<double> next(static_cast<std::size_t>(c.callers), 0.0);
        Moves moves;
        for (;;) {
            auto caller = std::min_element(next.begin(), next.end());
            const double now = *caller;
            if (now > 20) break;
            const double go = now + bucket.take(c.chunk, now);
            moves.emplace_back(go, c.chunk);
            *caller = go + c.call_time;
        }
        expect_held(moves, c.rate, 19);
    }
}

TEST(TokenBucket, ALoopThatMustNotWaitKeepsToTheRate) {
    // Four streams looked at on every pass of a non-blocking loop, a pass
    // each millisecond.
    const double rate = 1048576;
    TokenBucket bucket(rate, rate / 16, 0);
    Moves moves;
    for (double now = 0; now < 20; now += 0.001)
        for (int stream = 0; stream < 4; ++stream)
            if (bucket.take_if_not_overdrawn(4096, now)) moves.emplace_back(now, 4096);
    expect_held(moves, rate, 20);
}

TEST(TokenBucket, StartsEmptyAndSavesLittleWhileIdle) {
    TokenBucket bucket(1000, 100, 0);
    EXPECT_DOUBLE_EQ(bucket.take(1000, 0), 1.0);   // nothing saved at the start
    EXPECT_DOUBLE_EQ(bucket.take(500, 0.5), 1.0);  // served after the first
    EXPECT_DOUBLE_EQ(bucket.overdrawn_for(1.5), 0.0);
    // An hour idle saves no more than 100 bytes.
    EXPECT_DOUBLE_EQ(bucket.take(100, 3600), 0.0);
    EXPECT_NEAR(bucket.take(100, 3600), 0.1, 1e-9);
}

TEST(TokenBucket, BytesGivenBackArePaidForAgain) {
    TokenBucket bucket(1000, 0, 0);
    EXPECT_DOUBLE_EQ(bucket.take(1000, 0), 1.0);
    bucket.give_back(600);  // the read brought 400
    EXPECT_DOUBLE_EQ(bucket.overdrawn_for(0), 0.4);
    EXPECT_DOUBLE_EQ(bucket.take(600, 0.4), 0.6);
}

TEST(TokenBucket, ALoopThatMustNotWaitIsRefusedWhileOverdrawn) {
    TokenBucket bucket(1000, 0, 0);
    EXPECT_TRUE(bucket.take_if_not_overdrawn(500, 0));  // goes at once, overdrawing
    EXPECT_FALSE(bucket.take_if_not_overdrawn(1, 0.25));
    EXPECT_DOUBLE_EQ(bucket.overdrawn_for(0.25), 0.25);  // the refusal took nothing
    EXPECT_TRUE(bucket.take_if_not_overdrawn(1, 0.5));
}

TEST(TokenBucket, TakersOnSeveralThreadsShareOneBudget) {
    // Every byte taken at once on four threads is paid for one after the
    // other: none is lost to a take that raced another.
    TokenBucket bucket(1000, 0, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&bucket] {
            for (int i = 0; i < 1000; ++i) {
                bucket.take(2, 0);
                bucket.give_back(1);
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_NEAR(bucket.overdrawn_for(0), 4.0, 1e-9);
}
