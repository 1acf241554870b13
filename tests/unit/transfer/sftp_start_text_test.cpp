#include <gtest/gtest.h>

#include <string>

#include "transfer/sftp_start_text.h"

using namespace std::string_literals;

TEST(SftpStartText, QuotesWhatCameInsteadOfTheVersion) {
    const std::string quoted = "the server printed text instead of starting SFTP: ";
    struct Case {
        std::string out;
        std::string err;
        std::string reason;  // without the words above; empty: no text
    };
    const Case cases[] = {
        {"", "", ""},
        {"Welcome to the file server\n", "", "\"Welcome to the file server\""},
        {"", "Account on hold: call the helpdesk\n", "\"Account on hold: call the helpdesk\""},
        {"Bye", "", "\"Bye\""},
        // Binary SFTP data after the text is not quoted.
        {"Welcome\n\0\0\0\x05\x02\0\0\0\x03"s, "", "\"Welcome\""},
        {"\0\0\0\x05\x01"s, "", ""},
        {"\r\n  \n", "\n", ""},
        {"Closed today\r\nCome back tomorrow\r\n", "", "\"Closed today\\nCome back tomorrow\""},
        {"out\n", "err\n", "\"out\\nerr\""},
        // Control characters stay for the reason line, which escapes them on a terminal.
        {"Hold\033]0;owned\a\n", "", "\"Hold\033]0;owned\a\""},
        {std::string(300, 'x'), "", "\"" + std::string(quoted_text_limit, 'x') + "...\""},
        {std::string(quoted_text_limit, 'x'), "", "\"" + std::string(quoted_text_limit, 'x') + "\""},
    };
    for (const Case& c : cases) {
        const std::string expected = c.reason.empty() ? "" : quoted + c.reason;
        EXPECT_EQ(text_instead_of_sftp(c.out, c.err), expected) << c.out << "|" << c.err;
    }
}
