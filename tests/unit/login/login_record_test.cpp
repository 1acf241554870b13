/*
 * Checks which recorded logins get a text saying they cannot be repeated: a table of method
 * sequences is turned into LoginRecords, and each is passed to unrepeatable_login_text.
 */
#include <gtest/gtest.h>

#include "login/login_record.h"

TEST(LoginRecord, OnlyALoginWithoutConsoleAnswersIsRepeated) {
    const std::string console =
        "asked at the console (keyboard-interactive), which is not asked again";
    const struct {
        const char* name;
        std::vector<AuthMethod> steps;
        std::string text;
    } cases[] = {
        {"no login needed", {}, ""},
        {"password", {AuthMethod::password}, ""},
        {"key", {AuthMethod::publickey}, ""},
        {"key then password", {AuthMethod::publickey, AuthMethod::password}, ""},
        {"keyboard-interactive", {AuthMethod::keyboard_interactive}, console},
        {"key then keyboard-interactive",
         {AuthMethod::publickey, AuthMethod::keyboard_interactive}, console},
        {"password then keyboard-interactive",
         {AuthMethod::password, AuthMethod::keyboard_interactive}, console},
    };
    for (const auto& c : cases) {
        LoginRecord record;
        // Just the method is filled in and the rest of the step is value-initialised, so the
        // expected text has to follow from the methods alone.
        for (AuthMethod method : c.steps) record.steps.push_back({method, {}});
        EXPECT_EQ(unrepeatable_login_text(record), c.text) << c.name;
    }
}
