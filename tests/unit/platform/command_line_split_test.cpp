/*
 * Checks how a Windows command line is split into arguments and how the value of one argument is
 * overwritten in place. Both tests reduce the split result to plain texts so that whole lists can
 * be compared. The scrubbing test splits the line before and after the change, which shows whether
 * an argument boundary moved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line_split.h"

namespace {

std::vector<std::u16string> texts(std::u16string_view line) {
    std::vector<std::u16string> out;
    for (const platform::SplitArgument& argument : platform::split_windows_command_line(line))
        out.push_back(argument.text);
    return out;
}

}  // namespace

// Windows' documented examples, and the program name, which has no escapes.
TEST(CommandLineSplit, SplitsAsWindowsDoes) {
    // Backslashes count as escapes only in front of a quote: there each pair becomes one, and an
    // odd one left over makes the quote literal. So a\\\"b gives a\"b, while a\\\\"b c" gives a\\b
    // c with the quotes grouping the space. In a\\b both backslashes stay.
    const struct {
        std::u16string line;
        std::vector<std::u16string> arguments;
    } cases[] = {
        {u"k.exe", {u"k.exe"}},
        {u"k.exe   ", {u"k.exe"}},
        {u"k.exe \"abc\" d e", {u"k.exe", u"abc", u"d", u"e"}},
        {u"k.exe a\\\\b d\"e f\"g h", {u"k.exe", u"a\\\\b", u"de fg", u"h"}},
        {u"k.exe a\\\\\\\"b c d", {u"k.exe", u"a\\\"b", u"c", u"d"}},
        {u"k.exe a\\\\\\\\\"b c\" d e", {u"k.exe", u"a\\\\b c", u"d", u"e"}},
        {u"\"C:\\Program Files\\k.exe\" -f:C:\\a\\", {u"C:\\Program Files\\k.exe", u"-f:C:\\a\\"}},
        {u"C:\\k\\\"x -a:put", {u"C:\\k\\\"x", u"-a:put"}},
        {u"k.exe \"\" -r:\u5831\u544a.pdf", {u"k.exe", u"", u"-r:\u5831\u544a.pdf"}},
    };
    for (const auto& c : cases) {
        const std::string shown(c.line.begin(), c.line.end());  // ASCII cases only matter here
        EXPECT_EQ(texts(c.line), c.arguments) << shown;
    }
}

// Only the value's own characters change: the line splits as before, quotes
// and backslashes in place, and no character of the secret is left.
TEST(CommandLineSplit, ScrubbingOverwritesOnlyTheValue) {
    // The index counts the program name as 0, and the 3 passed below is the length of "-p:", the
    // prefix to keep. A space inside quotes belongs to the value, so the nine characters of the
    // second row become nine x's.
    const struct {
        std::u16string line;
        std::size_t index;
        std::u16string scrubbed;
    } cases[] = {
        {u"k.exe -h:x -p:secret -f:y", 2, u"k.exe -h:x -p:xxxxxx -f:y"},
        {u"k.exe \"-p:my s\u00e9cret\" -f:y", 1, u"k.exe \"-p:xxxxxxxxx\" -f:y"},
        {u"k.exe -p:a\\\"b\\c -f:y", 1, u"k.exe -p:x\\\"x\\x -f:y"},
        {u"k.exe -p:pa\"ss w\"rd -f:y", 1, u"k.exe -p:xx\"xxxx\"xx -f:y"},
        {u"k.exe -p:", 1, u"k.exe -p:"},
    };
    for (const auto& c : cases) {
        std::u16string line = c.line;
        const std::vector<std::u16string> before = texts(line);
        ASSERT_TRUE(platform::scrub_windows_argument(line, c.index, 3));
        EXPECT_EQ(line, c.scrubbed);
        std::vector<std::u16string> after = texts(line);
        // Must stop the test on a mismatch, because the next lines index into the new list.
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after[c.index].substr(0, 3), u"-p:");
        // With the old value put back, one comparison covers all the other arguments.
        after[c.index] = before[c.index];
        EXPECT_EQ(after, before);
    }
    // This line has arguments 0 and 1 only, so index 2 must be refused and the line left
    // untouched.
    std::u16string line = u"k.exe -p:a";
    EXPECT_FALSE(platform::scrub_windows_argument(line, 2, 3));
    EXPECT_EQ(line, u"k.exe -p:a");
}
