/*
 * Drives the schedule for racing connection attempts with made-up clock values, so the tests need
 * neither sockets nor sleeps. A race is started with a number of addresses, a start time and a
 * limit in seconds. The tests then report attempts as started or failed, and ask whether another
 * is due, how many milliseconds to wait and whether the race is lost. These calls share one
 * RaceSchedule, so each answer depends on the reports made before it. The order in which addresses
 * are tried is checked apart from the timing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/connection_race.h"

using platform::RaceSchedule;

TEST(ConnectionRace, AlternatesFamiliesIpv6FirstKeepingTheResolversOrder) {
    // The expected values are indices into the input. For {true, true, true, false} the first IPv6
    // address, 0, is followed by the only IPv4 one, 3, and then by the leftovers 1 and 2 in their
    // given order.
    const struct {
        std::vector<bool> is_ipv6;
        std::vector<std::size_t> order;
    } cases[] = {
        {{}, {}},
        {{false}, {0}},
        {{true, false}, {0, 1}},
        {{false, true}, {1, 0}},
        {{false, false, true, true}, {2, 0, 3, 1}},
        {{true, true, true, false}, {0, 3, 1, 2}},
        {{false, false, false, true}, {3, 0, 1, 2}},
        {{false, true, false, true, false}, {1, 0, 3, 2, 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::interleaved_order(c.is_ipv6), c.order) << ::testing::PrintToString(c.is_ipv6);
}

// Three silent addresses, a 1-second limit: attempts at 0, 0.25 and 0.5 s,
// waits that end when the next is due, then only the deadline.
TEST(ConnectionRace, StartsEachAttemptADelayAfterThePreviousUntilTheDeadline) {
    // The clock starts at 10, so the deadline is 11.0 and not 1.0. At 10.125 the next attempt, due
    // at 10.25, is 125 ms away.
    RaceSchedule race = platform::start_race(3, 10.0, 1.0);
    EXPECT_TRUE(platform::attempt_due(race, 10.0));
    platform::attempt_started(race, 10.0);
    EXPECT_FALSE(platform::attempt_due(race, 10.125));
    EXPECT_EQ(platform::wait_milliseconds(race, 10.125), 125);
    EXPECT_TRUE(platform::attempt_due(race, 10.25));
    platform::attempt_started(race, 10.25);
    platform::attempt_started(race, 10.5);
    EXPECT_FALSE(platform::attempt_due(race, 10.9));
    EXPECT_EQ(platform::wait_milliseconds(race, 10.75), 250);  // none left: the deadline
    EXPECT_FALSE(platform::race_lost(race, 10.999));
    EXPECT_TRUE(platform::race_lost(race, 11.0));
    // Past the deadline the wait is zero, never a negative number.
    EXPECT_EQ(platform::wait_milliseconds(race, 11.5), 0);
}

TEST(ConnectionRace, AFailureStartsTheNextAttemptAtOnce) {
    RaceSchedule race = platform::start_race(3, 0.0, 120.0);
    platform::attempt_started(race, 0.0);
    platform::attempt_started(race, 0.25);
    // By the delay alone the third attempt would be due at 0.5.
    platform::attempt_failed(race, 0.3);
    EXPECT_TRUE(platform::attempt_due(race, 0.3));  // one still waits, yet no delay
    EXPECT_EQ(platform::wait_milliseconds(race, 0.3), 0);
    platform::attempt_started(race, 0.3);
    platform::attempt_failed(race, 0.31);
    platform::attempt_failed(race, 0.32);
    EXPECT_FALSE(platform::attempt_due(race, 0.32));
    EXPECT_TRUE(platform::race_lost(race, 0.32));  // every address failed
}

TEST(ConnectionRace, NothingStartsAtOrAfterTheDeadline) {
    // The limit is shorter than the 0.25 s between attempts, so the wait is 200 ms and not 250. At
    // 0.25 the second address would be due, but the race is already over.
    RaceSchedule race = platform::start_race(2, 0.0, 0.2);
    platform::attempt_started(race, 0.0);
    EXPECT_EQ(platform::wait_milliseconds(race, 0.0), 200);  // the deadline comes first
    EXPECT_FALSE(platform::attempt_due(race, 0.25));
    EXPECT_TRUE(platform::race_lost(race, 0.25));
}

TEST(ConnectionRace, WaitingAttemptsAreCapped) {
    // One address more than the cap leaves an untried one when the loop ends, so it is the cap
    // that holds it back and not a lack of addresses.
    RaceSchedule race = platform::start_race(platform::attempts_in_flight_limit + 1, 0.0, 120.0);
    double now = 0;
    for (std::size_t i = 0; i < platform::attempts_in_flight_limit; ++i, now += 0.25) {
        ASSERT_TRUE(platform::attempt_due(race, now));
        platform::attempt_started(race, now);
    }
    EXPECT_FALSE(platform::attempt_due(race, now + 10));
    EXPECT_EQ(platform::wait_milliseconds(race, 100.0), 20000);  // only the deadline
    // A failed attempt no longer counts as waiting, which makes room for the last address.
    platform::attempt_failed(race, now + 10);
    EXPECT_TRUE(platform::attempt_due(race, now + 10));
}
