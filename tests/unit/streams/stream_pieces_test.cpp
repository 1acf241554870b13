#include <gtest/gtest.h>

#include <vector>

#include "streams/stream_pieces.h"

namespace {

TEST(PieceSize, HoldsAboutTheSameForAnyNumberOfStreams) {
    const std::uint64_t mib = 1 << 20;
    EXPECT_EQ(piece_size(2), 4 * mib);
    EXPECT_EQ(piece_size(4), 4 * mib);
    EXPECT_EQ(piece_size(5), 2 * mib);
    EXPECT_EQ(piece_size(8), 2 * mib);
    EXPECT_EQ(piece_size(9), mib);
    EXPECT_EQ(piece_size(max_streams), mib);
}

TEST(PieceQueue, HandsOutTheRangeInRisingOrderWithAShortLastPiece) {
    struct Case {
        std::uint64_t start, end, size;
        std::vector<std::uint64_t> offsets, lengths;
    };
    const Case cases[] = {
        {0, 0, 10, {}, {}},                    // an empty file has no pieces
        {0, 1, 10, {0}, {1}},
        {0, 10, 10, {0}, {10}},                // exactly one piece
        {0, 25, 10, {0, 10, 20}, {10, 10, 5}},  // not a multiple of the piece
        {7, 25, 10, {7, 17}, {10, 8}},         // resumed at 7
        {25, 25, 10, {}, {}},                  // resumed with everything in place
    };
    for (const Case& c : cases) {
        PieceQueue queue(c.start, c.end, c.size);
        std::vector<std::uint64_t> offsets, lengths;
        while (!queue.empty()) {
            const Piece piece = queue.next();
            offsets.push_back(piece.offset);
            lengths.push_back(piece.length);
        }
        EXPECT_EQ(piece_count(c.start, c.end, c.size), c.offsets.size());
        EXPECT_EQ(offsets, c.offsets) << c.start << "-" << c.end;
        EXPECT_EQ(lengths, c.lengths) << c.start << "-" << c.end;
    }
}

TEST(PieceQueue, StopsWhereTheFileEndedEarly) {
    PieceQueue queue(0, 100, 10);
    queue.next();
    EXPECT_FALSE(queue.stopped());
    queue.stop();
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(queue.stopped());
}

TEST(WindowLimits, OnlyAFullWindowOnALinkThatHoldsItLimits) {
    constexpr std::uint64_t window = 2 << 20;
    struct Case {
        std::uint64_t in_flight;
        double rate;        // bytes per second, one stream
        double round_trip;  // seconds
        bool limits;
    };
    const Case cases[] = {
        {window, 15.0 * (1 << 20), 0.1, true},           // 1.5 MiB per round trip, window full
        {window - 32767, 15.0 * (1 << 20), 0.1, true},   // less than a request left
        {window - 32768, 15.0 * (1 << 20), 0.1, false},  // room for a request
        {window, 9.0 * (1 << 20), 0.1, false},       // the link holds under half the window
        {window, 300.0 * (1 << 20), 0.0002, false},  // loopback: the window drains at once
        {window, 10.0 * (1 << 20), 0.1, true},       // exactly half the window per round trip
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_limits(c.in_flight, window, c.rate, c.round_trip), c.limits)
            << c.in_flight << " in flight at " << c.rate << " B/s over " << c.round_trip << " s";
    EXPECT_FALSE(window_limits(0, 0, 1e9, 1.0));  // a server that granted nothing
}

TEST(DonePieces, ThePrefixStopsAtTheFirstPieceNotDone) {
    DonePieces done(100);
    EXPECT_EQ(done.prefix(), 100u);
    done.add({120, 10});  // a hole from 100 to 120
    EXPECT_EQ(done.prefix(), 100u);
    EXPECT_EQ(done.waiting(), 1u);
    done.add({130, 5});
    EXPECT_EQ(done.prefix(), 100u);
    done.add({100, 20});  // fills the hole: everything up to 135 is in place
    EXPECT_EQ(done.prefix(), 135u);
    EXPECT_EQ(done.waiting(), 0u);
    done.add({135, 0});   // an empty piece changes nothing
    EXPECT_EQ(done.prefix(), 135u);
}

}  // namespace
