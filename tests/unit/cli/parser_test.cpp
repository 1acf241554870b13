/*
 * Checks the command-line parser from the outside: a list of arguments goes in, and the verdict,
 * the filled settings and the printed text are compared with what is expected. Most tests go
 * through parse(), which adds the program name and catches the messages in memory, and
 * with_required(), which puts the options under test behind a complete, valid set. Because a later
 * option replaces an earlier one, a test can override or blank one required value without writing
 * out the others. The option splitter, the help and version request and the rate reader are called
 * directly. Larger groups are tables, with one row for each input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "cli/parser.h"
#include "memory_stream.h"

namespace {

// What one run of the parser leaves behind. The settings are kept on a refusal too, so a test has
// to look at accepted before it trusts them.
struct Parsed {
    bool accepted;
    Settings settings;
    std::string printed;
};

// Takes the list by value because it puts the program name in front, where argv[0] belongs; the
// caller's list, often the shared required, stays as it was. The settings start from their
// defaults, so a field no option touches shows its default.
Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "kestrix");
    MemoryStream out;
    Parsed result{false, {}, {}};
    result.accepted = parse_command_line(static_cast<int>(args.size()), args.data(),
                                         result.settings, out.file());
    result.printed = out.text();
    return result;
}

// The smallest set used here that is accepted with a password login. It holds -p:pw, so a test
// about a missing password can't start from it and writes out its own list.
const std::vector<const char*> required = {"-h:10.0.0.1", "-u:tuvik", "-p:pw",
                                           "-f:local.bin", "-r:/remote.bin", "-a:put"};

std::vector<const char*> with_required(std::vector<const char*> extra) {
    std::vector<const char*> args = required;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Also pins the defaults of the numeric options that required doesn't give, and that an accepted
// command line prints nothing.
TEST(Parser, AllRequiredOptionsFillTheSettings) {
    const Parsed p = parse(required);
    EXPECT_TRUE(p.accepted);
    EXPECT_EQ(p.printed, "");
    EXPECT_EQ(p.settings.host, "10.0.0.1");
    EXPECT_EQ(p.settings.user, "tuvik");
    EXPECT_EQ(p.settings.password, "pw");
    EXPECT_EQ(p.settings.localfile, "local.bin");
    EXPECT_EQ(p.settings.remotepath, "/remote.bin");
    EXPECT_EQ(p.settings.action, "put");
    EXPECT_EQ(p.settings.buffersize, 1000000);
    EXPECT_EQ(p.settings.port, 22);
    EXPECT_EQ(p.settings.compression, 0);
}

// One refused command line. An empty printed means a silent refusal, which is what a missing or
// empty required value gives; a bad value or an unknown argument has its line here, newline
// included. The name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
struct RejectCase {
    const char* name;
    std::vector<const char*> args;
    std::string printed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RejectCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class ParserRejects : public testing::TestWithParam<RejectCase> {};

// The whole output is compared, so an extra line, a missing one or a changed order fails as well
// as a wrong text.
TEST_P(ParserRejects, WithTheseLines) {
    const Parsed p = parse(GetParam().args);
    EXPECT_FALSE(p.accepted);
    EXPECT_EQ(p.printed, GetParam().printed);
}

// Number cases sit just outside the limits: 0 and 17 for streams, 0 and 9 for connections, 0 and
// 86401 for the timeout. "-streams:004" is refused although its value is 4, while "04" is accepted
// further down. EveryArgumentExamined shows that the parser goes on after an error: of its four
// extras, -port:1 is good and silent, and the other three each print a line, in the order given.
// ResumeInPlace joins two values that are accepted separately and refused together.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParserRejects,
    testing::Values(
        RejectCase{"NoArguments", {}, ""},
        RejectCase{"HostAlone", with_required({"-h"}), ""},
        RejectCase{"HostWithEmptyValue", with_required({"-h:"}), ""},
        RejectCase{"MissingAction", {"-h:1.2.3.4", "-u:u", "-p:p", "-f:f", "-r:r"}, ""},
        RejectCase{"UpperCaseKey", with_required({"-H:1.2.3.4"}), "Unrecognized option: H\n"},
        RejectCase{"BareWord", with_required({"hello"}), "Unrecognized argument: hello\n"},
        RejectCase{"EmptyArgument", with_required({""}), "Unrecognized argument: \n"},
        RejectCase{"LoneDash", with_required({"-"}), "Unrecognized option: \n"},
        RejectCase{"EveryArgumentExamined",
                   with_required({"x", "-port:1", "-zz:3:4", "y"}),
                   "Unrecognized argument: x\nUnrecognized option: zz\nUnrecognized argument: y\n"},
        RejectCase{"ResumeYes", with_required({"-resume:yes"}),
                   "Invalid value for -resume: it must be 0 or 1\n"},
        RejectCase{"ResumeWithoutValue", with_required({"-resume"}),
                   "Invalid value for -resume: it must be 0 or 1\n"},
        RejectCase{"StreamsZero", with_required({"-streams:0"}),
                   "Invalid value for -streams: it must be a number from 1 to 16, or auto\n"},
        RejectCase{"StreamsSeventeen", with_required({"-streams:17"}),
                   "Invalid value for -streams: it must be a number from 1 to 16, or auto\n"},
        RejectCase{"StreamsSigned", with_required({"-streams:+4"}),
                   "Invalid value for -streams: it must be a number from 1 to 16, or auto\n"},
        RejectCase{"StreamsTrailing", with_required({"-streams:4x"}),
                   "Invalid value for -streams: it must be a number from 1 to 16, or auto\n"},
        RejectCase{"StreamsEmpty", with_required({"-streams:"}),
                   "Invalid value for -streams: it must be a number from 1 to 16, or auto\n"},
        RejectCase{"StreamsLong", with_required({"-streams:004"}),
                   "Invalid value for -streams: it must be a number from 1 to 16, or auto\n"},
        RejectCase{"ConnectionsZero", with_required({"-connections:0"}),
                   "Invalid value for -connections: it must be a number from 1 to 8\n"},
        RejectCase{"ConnectionsNine", with_required({"-connections:9"}),
                   "Invalid value for -connections: it must be a number from 1 to 8\n"},
        RejectCase{"ConnectionsWord", with_required({"-connections:two"}),
                   "Invalid value for -connections: it must be a number from 1 to 8\n"},
        RejectCase{"ConnectionsNegative", with_required({"-connections:-2"}),
                   "Invalid value for -connections: it must be a number from 1 to 8\n"},
        RejectCase{"ConnectionsEmpty", with_required({"-connections"}),
                   "Invalid value for -connections: it must be a number from 1 to 8\n"},
        RejectCase{"InplaceTwo", with_required({"-inplace:2"}),
                   "Invalid value for -inplace: it must be 0 or 1\n"},
        RejectCase{"InplaceWithBlank", with_required({"-inplace: 1"}),
                   "Invalid value for -inplace: it must be 0 or 1\n"},
        RejectCase{"ResumeInPlace", with_required({"-inplace:1", "-resume:1"}),
                   "Invalid value for -resume: -inplace:1 leaves no partial file to resume\n"},
        RejectCase{"AuthMisspelt", with_required({"-auth:pubkey"}),
                   "Invalid value for -auth: 'pubkey' (use password, keyboard-interactive or "
                   "publickey)\n"},
        RejectCase{"AuthCaseMatters", with_required({"-auth:Password"}),
                   "Invalid value for -auth: 'Password' (use password, keyboard-interactive or "
                   "publickey)\n"},
        RejectCase{"AuthEmpty", with_required({"-auth"}),
                   "Invalid value for -auth: '' (use password, keyboard-interactive or "
                   "publickey)\n"},
        RejectCase{"QuietYes", with_required({"-q:yes"}),
                   "Invalid value for -q: it must be 0 or 1\n"},
        RejectCase{"PreserveWithoutValue", with_required({"-preserve"}),
                   "Invalid value for -preserve: it must be 0 or 1\n"},
        RejectCase{"VerifyOtherThanSwitch", with_required({"-verify:yes"}),
                   "Invalid value for -verify: it must be 0 or 1\n"},
        RejectCase{"HostKeyCaseMatters", with_required({"-hostkey:Strict"}),
                   "Invalid value for -hostkey: 'Strict' (use strict or new)\n"},
        RejectCase{"HostKeyEmpty", with_required({"-hostkey:"}),
                   "Invalid value for -hostkey: '' (use strict or new)\n"},
        RejectCase{"TimeoutZero", with_required({"-timeout:0"}),
                   "Invalid value for -timeout: '0' (use whole seconds from 1 to 86400)\n"},
        RejectCase{"TimeoutWithUnit", with_required({"-timeout:5s"}),
                   "Invalid value for -timeout: '5s' (use whole seconds from 1 to 86400)\n"},
        RejectCase{"TimeoutNegative", with_required({"-timeout:-5"}),
                   "Invalid value for -timeout: '-5' (use whole seconds from 1 to 86400)\n"},
        RejectCase{"TimeoutPastADay", with_required({"-timeout:86401"}),
                   "Invalid value for -timeout: '86401' (use whole seconds from 1 to 86400)\n"},
        RejectCase{"TimeoutHuge", with_required({"-timeout:99999999999"}),
                   "Invalid value for -timeout: '99999999999' (use whole seconds from 1 to "
                   "86400)\n"},
        RejectCase{"PasswordTwice", with_required({"-passfile:/secret"}),
                   "Invalid value for -passfile: -p gives the password already; use one of them\n"},
        RejectCase{"NoPasswordForAPasswordLogin",
                   {"-h:1.2.3.4", "-u:u", "-f:f", "-r:r", "-a:get", "-auth:password"}, ""},
        RejectCase{"NoPasswordForTheFixedOrder", {"-h:1.2.3.4", "-u:u", "-f:f", "-r:r", "-a:get"},
                   ""},
        RejectCase{"EmptyPasswordFile", {"-h:1.2.3.4", "-u:u", "-passfile:", "-f:f", "-r:r",
                                         "-a:get"}, ""},
        RejectCase{"EmptyPasswordLast", with_required({"-p:"}), ""},
        RejectCase{"TimeoutEmpty", with_required({"-timeout"}),
                   "Invalid value for -timeout: '' (use whole seconds from 1 to 86400)\n"}),
    [](const testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

// Leading blanks and a sign are taken, reading stops at the first character that isn't a digit,
// and no digits at all give 0: "2222abc" is 2222 and "ssh" is 0. Numbers past 32 bits stop at the
// nearest limit instead of wrapping. None of this is refused, unlike a bad -streams or -timeout.
TEST(Parser, NumbersFollowAtoiRules) {
    struct Case {
        const char* arg;
        std::int32_t buffersize, port, compression;
    };
    // A row states all three numbers, not just the one its option sets, so a value stored in the
    // wrong field shows up.
    const Case cases[] = {
        {"-b:32768", 32768, 22, 0},
        {"-port:ssh", 1000000, 0, 0},
        {"-port:2222abc", 1000000, 2222, 0},
        {"-port: +80", 1000000, 80, 0},
        {"-port", 1000000, 0, 0},
        {"-compression:-3", 1000000, 22, -3},
        {"-compression:", 1000000, 22, 0},
        {"-b:99999999999", INT32_MAX, 22, 0},
        {"-port:-99999999999", 1000000, INT32_MIN, 0},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(with_required({c.arg}));
        EXPECT_TRUE(p.accepted) << c.arg;
        EXPECT_EQ(p.settings.buffersize, c.buffersize) << c.arg;
        EXPECT_EQ(p.settings.port, c.port) << c.arg;
        EXPECT_EQ(p.settings.compression, c.compression) << c.arg;
    }
}

// "yes" has no digits and so reads as 0; -q, a strict switch, refuses the same word.
TEST(Parser, VerboseIsANumberAndOffByDefault) {
    EXPECT_EQ(parse(required).settings.verbose, 0);
    EXPECT_EQ(parse(with_required({"-v:1"})).settings.verbose, 1);
    EXPECT_EQ(parse(with_required({"-v:yes"})).settings.verbose, 0);
}

// "auto" is stored as 0. That can't be mistaken for a count, because -streams:0 is refused.
TEST(Parser, OneStreamUnlessAnotherCountIsGiven) {
    EXPECT_EQ(parse(required).settings.streams, 1);
    EXPECT_EQ(parse(with_required({"-streams:1"})).settings.streams, 1);
    EXPECT_EQ(parse(with_required({"-streams:04"})).settings.streams, 4);
    EXPECT_EQ(parse(with_required({"-streams:16"})).settings.streams, 16);
    EXPECT_EQ(parse(with_required({"-streams:auto"})).settings.streams, 0);
}

TEST(Parser, OneConnectionUnlessAnotherCountIsGiven) {
    EXPECT_EQ(parse(required).settings.connections, 1);
    EXPECT_EQ(parse(with_required({"-connections:1"})).settings.connections, 1);
    EXPECT_EQ(parse(with_required({"-connections:03"})).settings.connections, 3);
    EXPECT_EQ(parse(with_required({"-connections:8"})).settings.connections, 8);
    // The two counts are independent: asking for more connections leaves streams at its default.
    EXPECT_EQ(parse(with_required({"-connections:2"})).settings.streams, 1);
}

TEST(Parser, SwitchesAreOffUnlessSetToOne) {
    EXPECT_FALSE(parse(required).settings.resume);
    EXPECT_FALSE(parse(required).settings.inplace);
    EXPECT_TRUE(parse(with_required({"-resume:1"})).settings.resume);
    EXPECT_TRUE(parse(with_required({"-inplace:1"})).settings.inplace);
    // A 0 must really switch off what an earlier 1 switched on, not merely be accepted.
    const Parsed off = parse(with_required({"-resume:1", "-resume:0"}));
    EXPECT_TRUE(off.accepted);
    EXPECT_FALSE(off.settings.resume);
}

// Only the first colon separates key from value, so a drive letter or a remote name with colons
// arrives whole: "-f:c:\tmp\hi.txt" is key f with the value "c:\tmp\hi.txt".
TEST(Parser, ValuesKeepColonsAfterTheFirst) {
    const Parsed p = parse(with_required({"-f:c:\\tmp\\hi.txt", "-r:/a:b:c"}));
    EXPECT_TRUE(p.accepted);
    EXPECT_EQ(p.settings.localfile, "c:\\tmp\\hi.txt");
    EXPECT_EQ(p.settings.remotepath, "/a:b:c");
}

TEST(Parser, LaterOptionReplacesEarlier) {
    const Parsed p = parse(with_required({"-a:put", "-a:get", "-port:1", "-port:2"}));
    EXPECT_TRUE(p.accepted);
    EXPECT_EQ(p.settings.action, "get");
    EXPECT_EQ(p.settings.port, 2);
}

TEST(Parser, SettingsOwnTheirTexts) {
    char host[] = "-h:10.1.1.1";
    std::vector<const char*> args = required;
    args.push_back(host);
    const Parsed p = parse(args);
    host[3] = 'X';
    EXPECT_EQ(p.settings.host, "10.1.1.1");
}

// The text comes without its leading dash. A key with no colon and a key with nothing after the
// colon give the same result, so "-h" and "-h:" can't be told apart after the split.
TEST(SplitOption, SplitsAtTheFirstColon) {
    struct Case {
        const char *text, *key, *value;
    };
    const Case cases[] = {{"h:1.2.3.4", "h", "1.2.3.4"}, {"r:/a:b", "r", "/a:b"},
                          {"h", "h", ""},                {"h:", "h", ""},
                          {":x", "", "x"},               {"", "", ""}};
    for (const Case& c : cases) {
        // Both start with a text no row expects, so an output that is left untouched instead of
        // emptied fails the test.
        std::string key = "old", value = "old";
        split_option(c.text, key, value);
        EXPECT_EQ(key, c.key) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

}  // namespace

// A timeout of 0 means none was given; the option itself can't produce it, as -timeout:0 is
// refused. Leading zeros are fine here ("007" is 7), and 86400 is the largest value accepted. The
// last command line goes from strict back to new, so the default policy can also be asked for by
// name.
TEST(Parser, OptionsForScriptsKeepTodaysBehaviourUnlessGiven) {
    const Parsed plain = parse(required);
    EXPECT_FALSE(plain.settings.quiet);
    EXPECT_FALSE(plain.settings.preserve);
    EXPECT_FALSE(plain.settings.verify);
    EXPECT_EQ(plain.settings.hostkey, HostKeyPolicy::trust_new);
    EXPECT_EQ(plain.settings.timeout, 0);
    const Parsed set = parse(
        with_required({"-q:1", "-preserve:1", "-verify:1", "-hostkey:strict", "-timeout:007"}));
    EXPECT_TRUE(set.accepted) << set.printed;
    EXPECT_TRUE(set.settings.quiet);
    EXPECT_TRUE(set.settings.preserve);
    EXPECT_TRUE(set.settings.verify);
    EXPECT_EQ(set.settings.hostkey, HostKeyPolicy::strict);
    EXPECT_EQ(set.settings.timeout, 7);
    const Parsed back = parse(with_required({"-hostkey:strict", "-hostkey:new", "-timeout:86400"}));
    EXPECT_EQ(back.settings.hostkey, HostKeyPolicy::trust_new);
    EXPECT_EQ(back.settings.timeout, 86400);
}

// The rows start from required, which has a password, so acceptance here says nothing about
// whether a method needs one; the next test covers that. An identity is kept even when an explicit
// method overrides the key login it would imply: "-i:k" with "-auth:password" gives password and
// still "k".
TEST(Parser, LoginOptionsChooseTheMethod) {
    struct Case {
        std::vector<const char*> extra;
        AuthChoice auth;
        const char* identity;
    };
    const Case cases[] = {
        {{}, AuthChoice::automatic, ""},
        {{"-auth:password"}, AuthChoice::password, ""},
        {{"-auth:keyboard-interactive"}, AuthChoice::keyboard_interactive, ""},
        {{"-auth:publickey"}, AuthChoice::publickey, ""},
        // A key file alone asks for a key login; an explicit method still wins.
        {{"-i:~/.ssh/work"}, AuthChoice::publickey, "~/.ssh/work"},
        {{"-i:k", "-auth:password"}, AuthChoice::password, "k"},
        {{"-auth:password", "-auth:publickey"}, AuthChoice::publickey, ""},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(with_required(c.extra));
        EXPECT_TRUE(p.accepted) << p.printed;
        EXPECT_EQ(p.settings.auth, c.auth) << p.printed;
        EXPECT_EQ(p.settings.identity, c.identity);
    }
}

// A command line without -p is accepted if it asks for a key login or names a password file.
// password_given follows the last -p: "-p:x" and then "-p:" leaves it false and the password
// empty, which passes only because that row asks for publickey.
TEST(Parser, APasswordIsNeededOnlyWhereOneIsSent) {
    struct Case {
        std::vector<const char*> login;
        bool given;  // a password from the command line
        const char* password;
        const char* passfile;
    };
    const Case cases[] = {
        {{"-i:~/.ssh/k"}, false, "", ""},
        {{"-auth:publickey"}, false, "", ""},
        {{"-i:k", "-p:phrase"}, true, "phrase", ""},
        // One dash is a password of one dash, as before.
        {{"-p:-"}, true, "-", ""},
        {{"-passfile:~/pw"}, false, "", "~/pw"},
        {{"-passfile:pw", "-auth:keyboard-interactive"}, false, "", "pw"},
        // An empty -p is no password: the file gives it.
        {{"-p:", "-passfile:pw"}, false, "", "pw"},
        {{"-p:x", "-p:", "-auth:publickey"}, false, "", ""},
    };
    for (const Case& c : cases) {
        // Written out instead of using required, whose -p:pw would hide a missing password in
        // these rows.
        std::vector<const char*> args = {"-h:10.0.0.1", "-u:tuvik", "-f:l", "-r:r", "-a:get"};
        args.insert(args.end(), c.login.begin(), c.login.end());
        const Parsed p = parse(args);
        EXPECT_TRUE(p.accepted) << p.printed << c.login.front();
        EXPECT_EQ(p.settings.password_given, c.given) << c.login.front();
        EXPECT_EQ(p.settings.password, c.password);
        EXPECT_EQ(p.settings.passfile, c.passfile);
    }
}

// The request counts only when it is the sole argument after the program name, and the spelling
// must match exactly: "-help" is known, but "-version", "--HELP" and "-help:1" are not. Two
// requests together, or one beside an ordinary option, give none.
TEST(Parser, HelpAndVersionOnlyAlone) {
    const struct {
        std::vector<const char*> args;
        LoneRequest request;
    } cases[] = {
        {{"--help"}, LoneRequest::help},
        {{"-help"}, LoneRequest::help},
        {{"--version"}, LoneRequest::version},
        {{}, LoneRequest::none},
        {{"--help", "--version"}, LoneRequest::none},
        {{"--help", "-h:10.0.0.1"}, LoneRequest::none},
        {{"-h:10.0.0.1", "--version"}, LoneRequest::none},
        {{"-version"}, LoneRequest::none},
        {{"--HELP"}, LoneRequest::none},
        {{"-help:1"}, LoneRequest::none},
        {{"-h"}, LoneRequest::none},
        {{"help"}, LoneRequest::none},
    };
    for (const auto& c : cases) {
        std::vector<const char*> args = c.args;
        args.insert(args.begin(), "kestrix");
        // The empty row has no first argument, and front() on an empty vector is undefined, hence
        // the test before it in the failure text.
        EXPECT_EQ(lone_request(static_cast<int>(args.size()), args.data()), c.request)
            << (c.args.empty() ? "" : c.args.front());
    }
}

// A rate is digits with at most one suffix, counted in steps of 1024: "500K" is 500 * 1024 =
// 512000. Zero, signs, blanks, fractions and a second suffix letter give nothing. 17179869183G is
// 2^64 - 2^30 and still fits, while one more G is 2^64 and doesn't. The largest 64-bit number is
// refused as well, for its 20 digits; the 19-digit row passes.
TEST(ParseRate, BytesPerSecondWithBinarySuffixes) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> rate;
    };
    const Case cases[] = {
        {"1", 1},
        {"007", 7},
        {"500K", 512000},
        {"500k", 512000},
        {"2M", 2097152},
        {"2m", 2097152},
        {"1G", 1073741824},
        {"9999999999999999999", 9999999999999999999ull},
        {"17179869183G", 17179869183ull << 30},
        {"17179869184G", std::nullopt},  // 2^64: past 64 bits
        {"18446744073709551615", std::nullopt},  // 20 digits
        {"0", std::nullopt},
        {"0M", std::nullopt},
        {"", std::nullopt},
        {"fast", std::nullopt},
        {"-5M", std::nullopt},
        {"+5M", std::nullopt},
        {"1Q", std::nullopt},
        {"5.5M", std::nullopt},
        {"1e6", std::nullopt},
        {" 5M", std::nullopt},
        {"5M ", std::nullopt},
        {"M", std::nullopt},
        {"5MB", std::nullopt},
        {"5KM", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_rate(c.value), c.rate) << c.value;
}

// A limit of 0 means that none was given. The refusals quote the value as typed, so an option
// without a value shows as '', and "JSON" is refused because case matters.
TEST(Parser, LimitAndJsonReportOnlyWhenAskedFor) {
    const Parsed plain = parse(required);
    EXPECT_EQ(plain.settings.limit, 0u);
    EXPECT_FALSE(plain.settings.report_json);
    const Parsed set = parse(with_required({"-limit:500K", "-report:json"}));
    EXPECT_TRUE(set.accepted) << set.printed;
    EXPECT_EQ(set.settings.limit, 512000u);
    EXPECT_TRUE(set.settings.report_json);

    struct Case {
        const char* arg;
        const char* printed;
    };
    const Case refused[] = {
        {"-limit:fast", "Invalid value for -limit: 'fast' (use bytes per second from 1, with K, "
                        "M or G for 1024, 1048576 or 1073741824: 500K, 2M)\n"},
        {"-limit", "Invalid value for -limit: '' (use bytes per second from 1, with K, M or G "
                   "for 1024, 1048576 or 1073741824: 500K, 2M)\n"},
        {"-report:xml", "Invalid value for -report: 'xml' (use json)\n"},
        {"-report:JSON", "Invalid value for -report: 'JSON' (use json)\n"},
        {"-report", "Invalid value for -report: '' (use json)\n"},
    };
    // Each bad option follows a complete set, so the refusal can come only from that option, and
    // the exact text shows that nothing else was printed.
    for (const Case& c : refused) {
        const Parsed p = parse(with_required({c.arg}));
        EXPECT_FALSE(p.accepted) << c.arg;
        EXPECT_EQ(p.printed, c.printed);
    }
}
