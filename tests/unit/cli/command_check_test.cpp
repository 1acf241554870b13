/*
 * Checks the problems reported for settings that conflict or hold a bad value. Each case starts
 * from default settings, changes the fields under test and compares the complete list of problems,
 * so an extra message fails a case just as a missing one does.
 */
#include <gtest/gtest.h>

#include "cli/command_check.h"

TEST(CommandCheck, ActionMustBeGetOrPutExactly) {
    // Near misses matter here: other letter case, a trailing blank, both words run together and a
    // lone first letter.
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

TEST(CommandCheck, SeveralConnectionsOnlyWithALoginThatNeedsNoConsole) {
    const char* const refused =
        "Invalid value for -connections: each connection logs in again without asking, and "
        "-auth:keyboard-interactive asks at the console";
    // Two is the smallest refused count for keyboard-interactive, and one is still accepted. The
    // other login choices pass with several connections.
    const struct {
        int connections;
        AuthChoice auth;
        bool accepted;
    } cases[] = {
        {1, AuthChoice::keyboard_interactive, true}, {2, AuthChoice::keyboard_interactive, false},
        {8, AuthChoice::keyboard_interactive, false}, {2, AuthChoice::password, true},
        {2, AuthChoice::publickey, true},            {3, AuthChoice::automatic, true},
    };
    for (const auto& c : cases) {
        Settings settings;
        // A valid action keeps the action's own problem out of the list, so what remains comes
        // from the connection count.
        settings.action = "get";
        settings.connections = c.connections;
        settings.auth = c.auth;
        const std::vector<std::string> problems = command_line_problems(settings);
        if (c.accepted)
            EXPECT_TRUE(problems.empty()) << c.connections;
        else
            EXPECT_EQ(problems, std::vector<std::string>{refused}) << c.connections;
    }
}
