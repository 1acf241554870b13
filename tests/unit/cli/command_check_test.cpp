#include <gtest/gtest.h>

#include "cli/command_check.h"

TEST(CommandCheck, ActionMustBeGetOrPutExactly) {
    const struct {
        const char* action;
        bool accepted;
    } cases[] = {
        {"get", true}, {"put", true},  {"PUT", false},  {"Get", false},
        {"", false},   {"put ", false}, {"putget", false}, {"g", false},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.action = c.action;
        const std::vector<std::string> problems = command_line_problems(settings);
        if (c.accepted)
            EXPECT_TRUE(problems.empty()) << c.action;
        else
            EXPECT_EQ(problems, std::vector<std::string>{"action must be get or put."})
                << c.action;
    }
}
