// The pace of a copy under -limit:RATE: its loops take every byte they move
// from one budget (a TokenBucket), whichever stream, connection or thread
// moves it. Without a limit every call returns at once and nothing waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "copy/token_bucket.h"

class Pace {
public:
    // 0: no limit. Copies of a Pace share its budget.
    explicit Pace(std::uint64_t rate = 0);
    bool limited() const { return budget_ != nullptr; }

    // The chunk a loop moves per call: small enough that no call takes a
    // large share of a second's budget. A download's chunk also bounds the
    // library's read-ahead (128 requests per stream), so that the bytes
    // asked for ahead of the copy are a quarter second's worth, not the
    // 2 MiB that would arrive at once.
    std::size_t chunk(std::size_t chunk, bool download, std::size_t streams) const;

    // Blocking loops: waits until `bytes` are paid for, then they may go.
    // Returns early once an ending signal is held, so that the copy stops.
    void wait_for(std::uint64_t bytes) const;
    // Bytes waited for that did not go (a read that brought fewer).
    void unused(std::uint64_t bytes) const;

    // Loops that must not wait: whether `bytes` may go now (taken if so).
    bool may_move(std::uint64_t bytes) const;
    // Whether no call may move anything before the budget recovers.
    bool overdrawn() const;
    // Sleeps until the budget recovers, at most 50 ms at a time so that a
    // held signal and the sockets are looked at again soon (a stopping
    // copy rests too, rather than spin until the budget recovers).
    void rest() const;

private:
    std::shared_ptr<TokenBucket> budget_;
    double rate_ = 0;
};
