/*
 * Checks which texts are accepted as a limit in seconds, and that a limit given as a number is
 * used as it is.
 */
#include <gtest/gtest.h>

#include "session/answer_limit.h"

TEST(AnswerLimit, TakesOnlyAShorterLimitInPlainDigits) {
    // Whole numbers from 1 to 120 are taken, leading zeros included; the other rows fall back to
    // 120.
    const struct {
        const char* text;
        long seconds;
    } cases[] = {
        {nullptr, 120}, {"", 120},   {"2", 2},     {"120", 120}, {"007", 7},
        {"0", 120},     {"121", 120}, {"9999", 120}, {"-5", 120},  {"+5", 120},
        {" 5", 120},    {"5s", 120},  {"0x10", 120},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answer_limit_seconds(c.text), c.seconds) << (c.text ? c.text : "(unset)");
}

TEST(AnswerLimit, ChosenSecondsWinOverTheTestLimit) {
    // 300 shows that the ceiling of 120 does not apply here.
    EXPECT_EQ(run_answer_limit_seconds(300), 300);
    EXPECT_EQ(run_answer_limit_seconds(1), 1);
}
