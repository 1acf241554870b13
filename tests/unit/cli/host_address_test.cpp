/*
 * Runs one table of host texts through classify_host and checks the kind it finds. Accepted texts
 * must come back in the single spelling used both for recording and for dialling; refused ones
 * must give a fitting problem and leave both of those empty. Each row becomes a test of its own,
 * named after the row.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "cli/host_address.h"

namespace {

struct Case {
    const char* name;
    // A std::string and not a C string, so that a row can hold a NUL: "Nul" passes the length 6 to
    // keep the "x" behind it.
    std::string in;
    HostKind kind;
    std::string expected;  // the known_hosts name; for a refused text, a word of the problem
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in its output
// instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The longest label allowed; "LabelTooLong" adds one more letter to make 64.
const std::string label63(63, 'a');
// Three labels of 63, three dots and 61 letters make 189 + 3 + 61 = 253. The last label is kept
// short so that "NameTooLong" can add a letter and break just the limit on the whole name: that
// label then has 62 letters, still within its own. Both strings must be defined before the table,
// whose rows are built from them in order of definition.
const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');

// Rows often come in pairs around a rule. In "1:0:0:2:0:0:3:4" the two runs of zeros are equally
// long and the first is shortened; in "1:0:0:2:0:0:0:3" the later one is longer and is shortened
// instead. A single zero group stays written out. Texts that look like numbers, such as "0x7f.1",
// must be refused as bad IPv4 and not pass as names, while "0xg" is no number and does pass.
const Case cases[] = {
    // IPv4, strict dotted quad only
    {"Ipv4", "192.0.2.10", HostKind::ipv4, "192.0.2.10"},
    {"Ipv4Zeros", "0.0.0.0", HostKind::ipv4, "0.0.0.0"},
    {"Ipv4Top", "255.255.255.255", HostKind::ipv4, "255.255.255.255"},
    {"Ipv4OctetTooBig", "256.1.1.1", HostKind::refused, "IPv4"},
    {"Ipv4FourDigits", "1000.1.1.1", HostKind::refused, "IPv4"},
    {"Ipv4LeadingZero", "01.2.3.4", HostKind::refused, "IPv4"},
    {"Ipv4PaddedOctal", "127.000.000.001", HostKind::refused, "IPv4"},
    {"Ipv4ThreeParts", "1.2.3", HostKind::refused, "IPv4"},
    {"Ipv4TwoParts", "127.1", HostKind::refused, "IPv4"},
    {"Ipv4FiveParts", "127.0.0.1.5", HostKind::refused, "IPv4"},
    {"Ipv4Hex", "0x7f.1", HostKind::refused, "IPv4"},
    {"Ipv4OneHexNumber", "0x7f000001", HostKind::refused, "IPv4"},
    {"Ipv4OneNumber", "2130706433", HostKind::refused, "IPv4"},
    {"Ipv4Zero", "0", HostKind::refused, "IPv4"},
    {"Ipv4TrailingDot", "127.0.0.1.", HostKind::refused, "IPv4"},
    {"Ipv4TrailingSpace", "127.0.0.1 ", HostKind::refused, "letters"},
    {"Ipv4WithPort", "127.0.0.1:22", HostKind::refused, "-port:"},
    {"Injection", "127.0.0.1\n* ssh-ed25519 AAAA\n#", HostKind::refused, "letters"},
    // IPv6, recorded compressed and in lower case
    {"Loopback", "::1", HostKind::ipv6, "::1"},
    {"LoopbackBracketed", "[::1]", HostKind::ipv6, "::1"},
    {"Unspecified", "::", HostKind::ipv6, "::"},
    {"FullForm", "2001:0DB8:0000:0000:0000:0000:0000:0001", HostKind::ipv6, "2001:db8::1"},
    {"FirstLongestRun", "1:0:0:2:0:0:3:4", HostKind::ipv6, "1::2:0:0:3:4"},
    {"LongerLaterRun", "1:0:0:2:0:0:0:3", HostKind::ipv6, "1:0:0:2::3"},
    {"SingleZeroNotCompressed", "1:2:3:4:5:6:0:8", HostKind::ipv6, "1:2:3:4:5:6:0:8"},
    {"GapForOneGroup", "1:2:3:4:5:6:7::", HostKind::ipv6, "1:2:3:4:5:6:7:0"},
    {"TrailingRun", "fe80:0:0:0:0:0:0:0", HostKind::ipv6, "fe80::"},
    {"MappedIpv4", "::FFFF:192.0.2.1", HostKind::ipv6, "::ffff:192.0.2.1"},
    {"MappedIpv4Spelt", "0:0:0:0:0:ffff:c000:201", HostKind::ipv6, "::ffff:192.0.2.1"},
    {"EmbeddedIpv4Elsewhere", "64:ff9b::192.0.2.1", HostKind::ipv6, "64:ff9b::c000:201"},
    {"TwoGaps", "1::2::3", HostKind::refused, "IPv6"},
    {"NineGroups", "1:2:3:4:5:6:7:8:9", HostKind::refused, "IPv6"},
    {"GapWithEightGroups", "1::2:3:4:5:6:7:8", HostKind::refused, "IPv6"},
    {"FiveHexDigits", "::12345", HostKind::refused, "IPv6"},
    {"LeadingSingleColon", ":1::", HostKind::refused, "IPv6"},
    {"TrailingSingleColon", "1::2:", HostKind::refused, "IPv6"},
    {"BadEmbeddedIpv4", "::ffff:1.2.3", HostKind::refused, "IPv6"},
    {"Ipv4NotLast", "::1.2.3.4:5", HostKind::refused, "IPv6"},
    {"ZoneIndex", "fe80::1%eth0", HostKind::refused, "zone"},
    {"BracketsWithPort", "[::1]:22", HostKind::refused, "-port:"},
    {"BracketsNotClosed", "[::1", HostKind::refused, "brackets"},
    {"BracketedIpv4", "[127.0.0.1]", HostKind::refused, "brackets"},
    {"BracketedName", "[localhost]", HostKind::refused, "brackets"},
    {"EmptyBrackets", "[]", HostKind::refused, "brackets"},
    // host names, recorded in lower case
    {"Name", "localhost", HostKind::name, "localhost"},
    {"NameLowerCased", "Files.Example.COM", HostKind::name, "files.example.com"},
    {"NameWithDigitsAndHyphen", "sftp-2.example.net", HostKind::name, "sftp-2.example.net"},
    {"NumericFirstLabel", "1.example.com", HostKind::name, "1.example.com"},
    {"HexLookingButNotNumber", "0xg", HostKind::name, "0xg"},
    {"AbsoluteName", "example.com.", HostKind::name, "example.com."},
    {"LongestLabel", label63 + ".com", HostKind::name, label63 + ".com"},
    {"LongestName", name253, HostKind::name, name253},
    {"LabelTooLong", label63 + "a.com", HostKind::refused, "63"},
    {"NameTooLong", name253 + "b", HostKind::refused, "253"},
    {"EmptyLabel", "a..b", HostKind::refused, "63"},
    {"LeadingDot", ".example.com", HostKind::refused, "63"},
    {"OnlyDot", ".", HostKind::refused, "63"},
    {"TwoTrailingDots", "example.com..", HostKind::refused, "63"},
    {"LeadingHyphen", "-oProxyCommand", HostKind::refused, "'-'"},
    {"TrailingHyphen", "host-.example", HostKind::refused, "'-'"},
    {"Underscore", "my_host", HostKind::refused, "letters"},
    {"Wildcard", "*", HostKind::refused, "letters"},
    {"Pattern", "host?", HostKind::refused, "letters"},
    {"Negation", "!host", HostKind::refused, "letters"},
    {"List", "a,b", HostKind::refused, "letters"},
    {"BracketInside", "a[b]", HostKind::refused, "letters"},
    {"Space", "my host", HostKind::refused, "letters"},
    {"Tab", "host\t", HostKind::refused, "letters"},
    {"Nul", std::string("host\0x", 6), HostKind::refused, "letters"},
    {"NonAscii", "h\xc3\xb6st", HostKind::refused, "letters"},
    {"Empty", "", HostKind::refused, "empty"},
};

class ClassifyHost : public testing::TestWithParam<Case> {};

TEST_P(ClassifyHost, Kind) {
    const Case& c = GetParam();
    const HostAddress address = classify_host(c.in);
    EXPECT_EQ(address.kind, c.kind);
    if (c.kind == HostKind::refused) {
        EXPECT_NE(std::string(address.problem).find(c.expected), std::string::npos)
            << address.problem;
        // A refused text must leave nothing behind that could be dialled or recorded.
        EXPECT_EQ(address.known_hosts_name, "");
        EXPECT_EQ(address.dial, "");
    } else {
        EXPECT_EQ(address.known_hosts_name, c.expected);
        // The address dialled is the normalised one too: "[::1]" is dialled as "::1", without its
        // brackets.
        EXPECT_EQ(address.dial, c.expected);
    }
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits, without blanks or hyphens.
INSTANTIATE_TEST_SUITE_P(Table, ClassifyHost, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
