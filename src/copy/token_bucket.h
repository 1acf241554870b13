// The byte budget of -limit: one per copy, shared by every stream and
// connection of it, on any thread. Pure: the caller passes the time in.
#pragma once

#include <atomic>
#include <cstdint>

class TokenBucket {
public:
    // `rate` bytes per second. An idle copy saves up at most `saved` bytes,
    // which may then go at once; it starts with nothing saved, at `now`.
    TokenBucket(double rate, double saved, double now);
    TokenBucket(const TokenBucket&) = delete;
    TokenBucket& operator=(const TokenBucket&) = delete;

    // For a caller that may wait: takes `bytes` and returns the seconds
    // until they are paid for, when they may go (0: at once). Callers that
    // take at the same time are served one after the other.
    double take(std::uint64_t bytes, double now);
    // For a caller that must not wait: takes `bytes` when the budget is not
    // overdrawn and returns true (they go at once and overdraw it for later
    // callers); otherwise takes nothing.
    bool take_if_not_overdrawn(std::uint64_t bytes, double now);
    // Seconds until the budget is no longer overdrawn (0: it is not).
    double overdrawn_for(double now) const;
    // Bytes taken that did not go (a read that brought fewer).
    void give_back(std::uint64_t bytes);

private:
    double rate_;
    double saved_seconds_;
    // When every byte taken so far is paid for: the budget is overdrawn
    // while this lies ahead of now, and holds saved bytes while it lies
    // behind (at most saved_seconds_ behind).
    std::atomic<double> paid_until_;
};
