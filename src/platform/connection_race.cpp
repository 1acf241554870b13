/*
 * Keeps the bookkeeping of a connection race as plain arithmetic on times the caller passes in.
 * start_race fills the schedule; the caller then asks attempt_due, reports starts and failures,
 * and sleeps for wait_milliseconds until race_lost.
 */
#include "platform/connection_race.h"

#include <algorithm>
#include <cmath>

namespace platform {

// The flags {false, false, true, false} give the order 2, 0, 1, 3.
std::vector<std::size_t> interleaved_order(const std::vector<bool>& is_ipv6) {
    std::vector<std::size_t> ipv6, ipv4;
    for (std::size_t i = 0; i < is_ipv6.size(); ++i) (is_ipv6[i] ? ipv6 : ipv4).push_back(i);
    std::vector<std::size_t> order;
    auto next6 = ipv6.begin(), next4 = ipv4.begin();
    while (next6 != ipv6.end() || next4 != ipv4.end()) {
        if (next6 != ipv6.end()) order.push_back(*next6++);
        if (next4 != ipv4.end()) order.push_back(*next4++);
    }
    return order;
}

RaceSchedule start_race(std::size_t addresses, double now, double limit_seconds) {
    return {now + limit_seconds, now, addresses, 0};
}

bool attempt_due(const RaceSchedule& race, double now) {
    return race.untried > 0 && race.in_flight < attempts_in_flight_limit &&
           (race.in_flight == 0 || now >= race.next_start) && now < race.deadline;
}

void attempt_started(RaceSchedule& race, double now) {
    // Unsigned, so attempt_due must have held: at 0 this would wrap.
    --race.untried;
    ++race.in_flight;
    race.next_start = now + attempt_delay_seconds;
}

void attempt_failed(RaceSchedule& race, double now) {
    --race.in_flight;
    race.next_start = now;
}

int wait_milliseconds(const RaceSchedule& race, double now) {
    double until = race.deadline;
    if (race.untried > 0 && race.in_flight < attempts_in_flight_limit)
        until = std::min(until, race.next_start);
    // Rounding up keeps a remaining 0.4 ms from becoming a wait of 0 and a busy loop.
    return static_cast<int>(std::ceil(std::max(0.0, until - now) * 1000));
}

bool race_lost(const RaceSchedule& race, double now) {
    return now >= race.deadline || (race.untried == 0 && race.in_flight == 0);
}

}  // namespace platform
