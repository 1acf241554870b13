// The order and the timing of the attempts to connect to a host's addresses,
// raced the way modern clients do (Happy Eyeballs, RFC 8305): no sockets here,
// only the decisions, so that they can be tested on their own.
#pragma once

#include <cstddef>
#include <vector>

namespace platform {

// The positions of the resolver's addresses in the order they are tried:
// IPv6 and IPv4 alternately, IPv6 first, each family in the resolver's order.
std::vector<std::size_t> interleaved_order(const std::vector<bool>& is_ipv6);

// A new attempt starts this long after the previous one, unless that one has
// connected or failed first.
constexpr double attempt_delay_seconds = 0.25;
// At most this many attempts wait at once (Windows' select takes 64 sockets).
constexpr std::size_t attempts_in_flight_limit = 32;

// Where a race stands; times are monotonic_seconds().
struct RaceSchedule {
    double deadline = 0;       // when the race gives up on every address
    double next_start = 0;     // the earliest time the next attempt may start
    std::size_t untried = 0;   // addresses not attempted yet
    std::size_t in_flight = 0; // attempts started and neither connected nor failed
};

RaceSchedule start_race(std::size_t addresses, double now, double limit_seconds);
// Whether the next address should be attempted now.
bool attempt_due(const RaceSchedule& race, double now);
void attempt_started(RaceSchedule& race, double now);
// A failed attempt lets the next one start at once.
void attempt_failed(RaceSchedule& race, double now);
// How long to wait for the attempts in flight before looking again: until the
// next attempt is due or the deadline, in whole milliseconds rounded up.
int wait_milliseconds(const RaceSchedule& race, double now);
// Every address failed, or the deadline has passed.
bool race_lost(const RaceSchedule& race, double now);

}  // namespace platform
