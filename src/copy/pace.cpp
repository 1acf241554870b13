#include "copy/pace.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace {

// What an idle copy may save up, and the most one call moves: a sixteenth
// of a second each, so that over any 5 seconds the copy stays well within
// 5 % of the rate.
constexpr double sixteenth = 1.0 / 16;
// A download's requests are no smaller than this, however low the rate.
constexpr std::size_t least_download_chunk = 512;
// The library keeps up to this many read requests in flight per stream.
constexpr std::size_t read_ahead_requests = 128;
constexpr double read_ahead_seconds = 0.25;
constexpr double longest_sleep = 0.05;

void sleep_seconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, longest_sleep)));
}

}  // namespace

Pace::Pace(std::uint64_t rate) {
    if (rate == 0) return;
    rate_ = static_cast<double>(rate);
    budget_ = std::make_shared<TokenBucket>(rate_, rate_ * sixteenth,
                                            platform::monotonic_seconds());
}

std::size_t Pace::chunk(std::size_t chunk, bool download, std::size_t streams) const {
    if (!limited()) return chunk;
    const double most = download ? rate_ * read_ahead_seconds /
                                       static_cast<double>(read_ahead_requests * streams)
                                 : rate_ * sixteenth;
    const std::size_t least = download ? least_download_chunk : 1;
    const std::size_t paced = most >= static_cast<double>(chunk)
                                  ? chunk
                                  : std::max(least, static_cast<std::size_t>(most));
    return std::min(chunk, paced);
}

void Pace::wait_for(std::uint64_t bytes) const {
    if (!limited()) return;
    double now = platform::monotonic_seconds();
    const double until = now + budget_->take(bytes, now);
    for (; now < until; now = platform::monotonic_seconds()) {
        if (platform::ending_signal_pending()) return;
        sleep_seconds(until - now);
    }
}

void Pace::unused(std::uint64_t bytes) const {
    if (limited() && bytes > 0) budget_->give_back(bytes);
}

bool Pace::may_move(std::uint64_t bytes) const {
    return !limited() || budget_->take_if_not_overdrawn(bytes, platform::monotonic_seconds());
}

bool Pace::overdrawn() const {
    return limited() && budget_->overdrawn_for(platform::monotonic_seconds()) > 0;
}

void Pace::rest() const {
    if (!limited()) return;
    const double wait = budget_->overdrawn_for(platform::monotonic_seconds());
    if (wait > 0) sleep_seconds(wait);
}
