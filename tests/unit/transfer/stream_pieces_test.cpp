/*
 * Covers how a transfer is cut up for several streams: piece_size picks the size, PieceQueue hands
 * out the offsets and lengths, and DonePieces tracks how far the file is in place without a hole
 * when pieces finish out of order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "transfer/stream_pieces.h"

namespace {

TEST(PieceSize, HoldsAboutTheSameForAnyNumberOfStreams) {
    const std::uint64_t mib = 1 << 20;
    // The size falls as streams are added: 4 streams of 4 MiB and 8 of 2 MiB both come to 16 MiB,
    // and 5 of 2 MiB to 10 MiB.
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
    // The end is exclusive: from 7 to 25 the first piece covers 7 to 16 and the last has the 8
    // bytes from 17.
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
    // Nine pieces are still left here, so it is stop that makes the queue empty.
    queue.stop();
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(queue.stopped());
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
