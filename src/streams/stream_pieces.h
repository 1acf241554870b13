// How a file copied over several streams is cut up: pieces handed out in
// rising offset order, and the unbroken prefix of the pieces done so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

constexpr int max_streams = 16;

struct Piece {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Smaller pieces for more streams, so that what the streams hold at once
// stays near 16 MiB: 4 MiB up to 4 streams, down to 1 MiB for 16.
std::uint64_t piece_size(int streams);

// How many pieces the bytes from `start` to `end` make.
std::uint64_t piece_count(std::uint64_t start, std::uint64_t end, std::uint64_t size);

// The bytes from `start` to `end`, one piece after another from the lowest
// offset up.
class PieceQueue {
public:
    PieceQueue(std::uint64_t start, std::uint64_t end, std::uint64_t size)
        : next_(start), end_(end), size_(size) {}
    bool empty() const { return next_ >= end_; }
    std::uint64_t next_offset() const { return next_; }
    Piece next();
    // The file ended early: no further piece.
    void stop() { end_ = next_; stopped_ = true; }
    bool stopped() const { return stopped_; }

private:
    std::uint64_t next_;
    std::uint64_t end_;
    std::uint64_t size_;
    bool stopped_ = false;
};

// Whether the window, not the link, limits one stream of an upload: the
// stream has within a request of the `most` it may have unconfirmed (the
// server's channel window, or less) in flight, and over a round trip it
// moves at least half that, so the link holds as much as the window lets
// out. A short link with a slow server fills the window too, but there the
// window drains within a fraction of a round trip.
bool window_limits(std::uint64_t in_flight, std::uint64_t most, double bytes_per_second,
                   double round_trip);

// The pieces done in any order; `prefix()` is where the first one not yet
// done starts: every byte below it is in place.
class DonePieces {
public:
    explicit DonePieces(std::uint64_t start) : prefix_(start) {}
    void add(Piece piece);
    std::uint64_t prefix() const { return prefix_; }
    std::size_t waiting() const { return beyond_.size(); }

private:
    std::uint64_t prefix_;
    std::map<std::uint64_t, std::uint64_t> beyond_;  // offset -> length, above the prefix
};
