/*
 * Checks how a password is cut out of a file's text and when the file's mode makes it unfit for
 * use. An empty result from shared_file_problem means no objection.
 */
#include <gtest/gtest.h>

#include <string>

#include "login/password_file.h"

using namespace std::string_literals;

TEST(PasswordFile, ThePasswordIsTheFirstLineWithoutItsEnd) {
    const struct {
        // A std::string, and the s suffix on the NUL row, keep the bytes after an embedded NUL; a
        // const char* would end the text there.
        std::string text;
        std::string password;
    } cases[] = {
        {"secret\n", "secret"},
        {"secret", "secret"},
        {"secret\r\n", "secret"},
        {"first\nsecond\n", "first"},
        {"first\r\nsecond", "first"},
        {"\nsecond\n", ""},
        {"", ""},
        // Blanks, tabs and a lone carriage return belong to the password.
        {" spaced out \t\n", " spaced out \t"},
        {"ends in cr\r", "ends in cr\r"},
        {"a\rb\n", "a\rb"},
        {"-\n", "-"},
        {"nul\0inside\n"s, "nul\0inside"s},
    };
    for (const auto& c : cases) EXPECT_EQ(first_line(c.text), c.password) << c.text;
}

TEST(PasswordFile, OnlyItsOwnerMayUseIt) {
    EXPECT_EQ(shared_file_problem(false, 0600), "");
    EXPECT_EQ(shared_file_problem(false, 0400), "");
    EXPECT_EQ(shared_file_problem(true, 0644),
              "group or others may use it (mode 0644); it must be for its owner only (chmod 600)");
    EXPECT_EQ(shared_file_problem(true, 0601),
              "group or others may use it (mode 0601); it must be for its owner only (chmod 600)");
    // Only the permission bits proper are shown: 04710 loses its set-user-ID bit and prints as
    // 0710.
    EXPECT_EQ(shared_file_problem(true, 04710),
              "group or others may use it (mode 0710); it must be for its owner only (chmod 600)");
}
