#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "messages/json_text.h"

namespace {

struct Case {
    const char* name;
    std::string in;
    std::string json;
};

// GoogleTest finds this by argument-dependent lookup, so a failing row is printed by its name and
// not as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A hex escape swallows all hex digits that follow, hence split literals such as "\x9b" "2J",
// which keep the 2 out of the byte.
const Case cases[] = {
    {"Empty", "", "\"\""},
    {"Plain", "No such file", "\"No such file\""},
    {"QuoteAndBackslash", "say \"c:\\tmp\"", "\"say \\\"c:\\\\tmp\\\"\""},
    {"Slash", "/home/u", "\"/home/u\""},
    {"ControlsAsU", "a\tb\nc\rd", "\"a\\u0009b\\u000ac\\u000dd\""},
    {"Nul", std::string("a\0b", 3), "\"a\\u0000b\""},
    {"Escape", "\033[2J", "\"\\u001b[2J\""},
    {"Unit", "\x1f", "\"\\u001f\""},
    {"SpaceStays", " ", "\" \""},
    {"Del", "\x7f", "\"\\u007f\""},
    {"EncodedC1", "\xc2\x9b" "2J", "\"\\u009b2J\""},
    {"NoBreakSpaceStays", "\xc2\xa0", "\"\xc2\xa0\""},
    {"Utf8Stays", "f\xc3\xbcr \xe5\xaf\x86 \xf0\x9f\x94\x91", "\"f\xc3\xbcr \xe5\xaf\x86 \xf0\x9f\x94\x91\""},
    {"LineSeparatorStays", "\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
    {"RawC1Replaced", "\x9b" "2J", "\"\xef\xbf\xbd" "2J\""},
    {"LoneContinuation", "\x80x", "\"\xef\xbf\xbdx\""},
    {"EachBadByteReplaced", "\xff\xfe", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    {"TruncatedAtTheEnd", "a\xe5\xaf", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
    {"Overlong", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    {"Surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    {"PastU10FFFF", "\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    {"OverlongQuoteStaysReplaced", "\xc0\xa2", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
};

class JsonString : public testing::TestWithParam<Case> {};

TEST_P(JsonString, IsEscapedStrictly) { EXPECT_EQ(json_string(GetParam().in), GetParam().json); }

// The name field becomes part of the test's name, so it must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, JsonString, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
