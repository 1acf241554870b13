/*
 * Runs byte strings through visible_text and compares the results with exact expected text. Bytes
 * that a terminal could act on, and bytes that do not form valid UTF-8, must come back as a
 * backslash and three octal digits, while tabs, printable ASCII and well-formed UTF-8 pass
 * unchanged. Each row becomes a test of its own, named after the row.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "messages/visible_text.h"

namespace {

struct Case {
    const char* name;
    std::string in;
    std::string shown;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The octal form has a fixed width, so a digit that follows stays separate: byte 0x9b is octal
// 233, and with "2J" after it the text is \2332J. The literal is split there because a hex escape
// would otherwise swallow the 2. The Nul row passes a length, since a plain C string would end at
// the zero byte.
const Case cases[] = {
    {"PlainText", "Password: ", "Password: "},
    {"TabStays", "a\tb", "a\tb"},
    {"Escape", "\033[8mhidden", "\\033[8mhidden"},
    {"NewlineAndReturn", "line\r\nnext", "line\\015\\012next"},
    {"Nul", std::string("a\0b", 3), "a\\000b"},
    {"Bell", "\a", "\\007"},
    {"Del", "\x7f", "\\177"},
    {"RawC1", "\x9b" "2J", "\\2332J"},
    {"EncodedC1", "\xc2\x9b" "2J", "\\302\\2332J"},
    {"NoBreakSpaceStays", "\xc2\xa0", "\xc2\xa0"},
    {"TwoByteUtf8", "Kennwort f\xc3\xbcr", "Kennwort f\xc3\xbcr"},
    {"ThreeByteUtf8", "\xe5\xaf\x86\xe7\xa0\x81", "\xe5\xaf\x86\xe7\xa0\x81"},
    {"FourByteUtf8", "\xf0\x9f\x94\x91", "\xf0\x9f\x94\x91"},
    {"LoneContinuation", "\x80x", "\\200x"},
    {"TruncatedSequence", "\xe5\xaf", "\\345\\257"},
    {"TruncatedThenAscii", "\xe5\xaf" "a", "\\345\\257a"},
    {"OverlongSlash", "\xc0\xaf", "\\300\\257"},
    {"OverlongThreeByte", "\xe0\x80\xaf", "\\340\\200\\257"},
    {"Surrogate", "\xed\xa0\x80", "\\355\\240\\200"},
    {"BeyondUnicode", "\xf4\x90\x80\x80", "\\364\\220\\200\\200"},
    {"InvalidLead", "\xff\xfe", "\\377\\376"},
    {"Empty", "", ""},
};

class VisibleText : public testing::TestWithParam<Case> {};

TEST_P(VisibleText, ShowsOnlyWhatCannotActOnTheTerminal) {
    EXPECT_EQ(visible_text(GetParam().in), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, VisibleText, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) {
                             // GoogleTest needs these names to be unique and made of letters and
                             // digits.
                             return std::string(info.param.name);
                         });

}  // namespace
