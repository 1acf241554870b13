/*
 * Checks windows_name_problem, which says why Windows could not use a file name as it stands, or
 * returns an empty text. The rows cover trailing dots and spaces, device names and characters that
 * are not allowed.
 */
#include <gtest/gtest.h>

#include "platform/windows_names.h"

TEST(WindowsNames, NamesWindowsWouldChangeOrTakeForADeviceAreRefused) {
    struct Case {
        const char* name;
        // The offending character is quoted as it is, so a quote shows as three in a row; a
        // control character is described instead.
        const char* problem;  // empty: usable
    };
    const char* const dots = "Windows drops a name's trailing dots and spaces, so another file "
                             "would be written";
    const char* const device = "Windows takes this name for a device";
    // Device names match in either case, and blanks before the first dot are ignored, so "prn
    // .txt" is refused. The bytes C2 B9 and C2 B3 are superscript 1 and 3 in UTF-8 and count as
    // port digits.
    const Case cases[] = {
        {"report", ""},
        {"report.txt", ""},
        {".hidden", ""},
        {"a b.txt", ""},
        {" leading", ""},
        {"Café-日本.txt", ""},
        {"report.", dots},
        {"report ", dots},
        {"report. .", dots},
        {"NUL", device},
        {"nul", device},
        {"CON", device},
        {"aux.txt", device},
        {"Aux.tar.gz", device},
        {"prn .txt", device},
        {"COM1", device},
        {"com9.log", device},
        {"LPT1", device},
        {"lpt0", device},
        {"CONIN$", device},
        {"conout$.txt", device},
        {"com\xC2\xB9", device},
        {"LPT\xC2\xB3.x", device},
        // Only the whole part before the first dot is a device name.
        {"console", ""},
        {"nul1", ""},
        {"com10", ""},
        {"lpt", ""},
        {"my.nul", ""},
        {"a|b", "Windows allows no \"|\" in a file name"},
        {"a:b", "Windows allows no \":\" in a file name"},
        {"a\\b", "Windows allows no \"\\\" in a file name"},
        {"what?", "Windows allows no \"?\" in a file name"},
        {"a*", "Windows allows no \"*\" in a file name"},
        {"<a>", "Windows allows no \"<\" in a file name"},
        {"say\"hi\"", "Windows allows no \"\"\" in a file name"},
        {"tab\there", "Windows allows no control character in a file name"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::windows_name_problem(c.name), c.problem) << c.name;
}
