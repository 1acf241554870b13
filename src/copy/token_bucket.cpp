/*
 * Keeps the whole budget as one atomic moment that taking bytes moves forward and giving back
 * moves back. No lock is needed: a thread that loses the exchange gets the newer value and reckons
 * again.
 */
#include "copy/token_bucket.h"

#include <algorithm>

TokenBucket::TokenBucket(double rate, double saved, double now)
    : rate_(rate), saved_seconds_(saved / rate), paid_until_(now) {}

double TokenBucket::take(std::uint64_t bytes, double now) {
    double paid = paid_until_.load();
    double next = 0;
    do {
        // At 1000 bytes/s with 0.1 s saved, 500 bytes at now = 10 after a long idle give 9.9 + 0.5
        // = 10.4: a wait of 0.4 s.
        next = std::max(paid, now - saved_seconds_) + static_cast<double>(bytes) / rate_;
    } while (!paid_until_.compare_exchange_weak(paid, next));
    return std::max(0.0, next - now);
}

bool TokenBucket::take_if_not_overdrawn(std::uint64_t bytes, double now) {
    double paid = paid_until_.load();
    double next = 0;
    do {
        if (paid > now) return false;
        next = std::max(paid, now - saved_seconds_) + static_cast<double>(bytes) / rate_;
    } while (!paid_until_.compare_exchange_weak(paid, next));
    return true;
}

double TokenBucket::overdrawn_for(double now) const {
    return std::max(0.0, paid_until_.load() - now);
}

void TokenBucket::give_back(std::uint64_t bytes) {
    paid_until_.fetch_sub(static_cast<double>(bytes) / rate_);
}
