/*
 * Turns the program's arguments into a Settings object, and the texts of single options into
 * checked values. parse_command_line cuts each argument at its first colon and hands key and value
 * to store_option, which finds the field or the check that belongs to the key. A failed check
 * prints its own line and leaves its field as it was, and the loop goes on, so one run shows the
 * problems of every argument. The rules that join several options run after the loop, so the order
 * of the arguments does not matter to them.
 */
#include "cli/parser.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

// The C library's atoi/atol rules (leading blanks, a sign, digits up to the
// first non-digit, 0 without a number), kept inside 32 bits instead of
// overflowing.
std::int32_t leading_number(const std::string& text) {
    // strtoll stops at its own limits when the digits go past 64 bits, so the clamping below holds
    // for a text of any length: "99999999999" gives 2147483647, "12abc" gives 12 and "abc" gives
    // 0.
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(n);
}

// Returning the field's address lets one lookup both recognise the key and say where to write;
// null means that the key is not a free text. Keys are compared exactly, so "H" is not "h".
std::string* text_field(Settings& settings, const std::string& key) {
    if (key == "h") return &settings.host;
    if (key == "a") return &settings.action;
    if (key == "u") return &settings.user;
    if (key == "p") return &settings.password;
    if (key == "f") return &settings.localfile;
    if (key == "r") return &settings.remotepath;
    if (key == "i") return &settings.identity;
    if (key == "passfile") return &settings.passfile;
    return nullptr;
}

// Values for these keys go through leading_number, so a text without digits is stored as 0 and not
// rejected.
std::int32_t* number_field(Settings& settings, const std::string& key) {
    if (key == "b") return &settings.buffersize;
    if (key == "port") return &settings.port;
    if (key == "compression") return &settings.compression;
    if (key == "v") return &settings.verbose;
    return nullptr;
}

// These keys take their value through store_switch, which accepts nothing but "0" and "1".
bool* switch_field(Settings& settings, const std::string& key) {
    if (key == "resume") return &settings.resume;
    if (key == "inplace") return &settings.inplace;
    if (key == "q") return &settings.quiet;
    if (key == "preserve") return &settings.preserve;
    if (key == "verify") return &settings.verify;
    return nullptr;
}

// Checked strictly: a mistyped switch must not quietly mean "off".
bool store_switch(bool& field, const std::string& key, const std::string& value, std::FILE* out) {
    // An option written without a colon arrives with an empty value, so "-resume" alone is refused
    // and "-resume:1" is needed.
    if (value != "0" && value != "1") {
        std::fprintf(out, "Invalid value for -%s: it must be 0 or 1\n", key.c_str());
        return false;
    }
    field = value == "1";
    return true;
}

// Checked strictly, as a switch is: a mistyped count must not mean another.
// "auto" is 0.
bool store_streams(std::int32_t& field, const std::string& value, std::FILE* out) {
    if (value == "auto") {
        field = 0;
        return true;
    }
    // At most two digits keeps atoi far from overflow, and a malformed text becomes 0, which the
    // range check refuses. "08" passes as 8; "016" is refused for its three characters.
    const bool digits = !value.empty() && value.size() <= 2 &&
                        value.find_first_not_of("0123456789") == std::string::npos;
    const int count = digits ? std::atoi(value.c_str()) : 0;
    if (count < 1 || count > 16) {
        std::fputs("Invalid value for -streams: it must be a number from 1 to 16, or auto\n", out);
        return false;
    }
    field = count;
    return true;
}

// Works as store_streams does but knows no "auto": that text counts as 0 here and is refused.
bool store_connections(std::int32_t& field, const std::string& value, std::FILE* out) {
    const bool digits = !value.empty() && value.size() <= 2 &&
                        value.find_first_not_of("0123456789") == std::string::npos;
    const int count = digits ? std::atoi(value.c_str()) : 0;
    if (count < 1 || count > 8) {
        std::fputs("Invalid value for -connections: it must be a number from 1 to 8\n", out);
        return false;
    }
    field = count;
    return true;
}

// AuthChoice::automatic has no text of its own, so "-auth:automatic" is refused; it is reached by
// leaving -auth out.
bool store_auth_choice(Settings& settings, const std::string& value, std::FILE* out) {
    const std::optional<AuthChoice> choice = parse_auth_choice(value);
    if (!choice) {
        std::fprintf(out,
                     "Invalid value for -auth: '%s' (use password, keyboard-interactive or "
                     "publickey)\n",
                     value.c_str());
        return false;
    }
    settings.auth = *choice;
    return true;
}

// "new" is also the default in Settings, so giving it matters only after an earlier
// -hostkey:strict, which it overrides.
bool store_host_key_policy(Settings& settings, const std::string& value, std::FILE* out) {
    const std::optional<HostKeyPolicy> policy = parse_host_key_policy(value);
    if (!policy) {
        std::fprintf(out, "Invalid value for -hostkey: '%s' (use strict or new)\n",
                     value.c_str());
        return false;
    }
    settings.hostkey = *policy;
    return true;
}

// "-timeout:0" is refused although 0 in the field stands for the default wait; leaving the option
// out is the way to get that. The message prints the constant, so it follows a change of the
// limit.
bool store_timeout(Settings& settings, const std::string& value, std::FILE* out) {
    const std::optional<std::int32_t> seconds = parse_timeout_seconds(value);
    if (!seconds) {
        std::fprintf(out,
                     "Invalid value for -timeout: '%s' (use whole seconds from 1 to %d)\n",
                     value.c_str(), static_cast<int>(longest_timeout_seconds));
        return false;
    }
    settings.timeout = *seconds;
    return true;
}

// A limit of 0 in Settings means none, and parse_rate never yields 0, so a -limit that is accepted
// does set a limit.
bool store_limit(Settings& settings, const std::string& value, std::FILE* out) {
    const std::optional<std::uint64_t> rate = parse_rate(value);
    if (!rate) {
        std::fprintf(out,
                     "Invalid value for -limit: '%s' (use bytes per second from 1, with K, M or "
                     "G for 1024, 1048576 or 1073741824: 500K, 2M)\n",
                     value.c_str());
        return false;
    }
    settings.limit = *rate;
    return true;
}

// Can only switch the JSON report on; no value switches it off again.
bool store_report(Settings& settings, const std::string& value, std::FILE* out) {
    if (value != "json") {
        std::fprintf(out, "Invalid value for -report: '%s' (use json)\n", value.c_str());
        return false;
    }
    settings.report_json = true;
    return true;
}

// Keeps apart who speaks: for unknown the caller prints the line, for invalid the store function
// has already printed its own.
enum class Stored { yes, unknown, invalid };

// No key appears in two of the lookups, so their order decides nothing. A new option needs either
// an entry in one of the field functions or a branch of its own here; otherwise it ends as
// unknown.
Stored store_option(Settings& settings, const std::string& key, const std::string& value,
                    std::FILE* out) {
    if (bool* field = switch_field(settings, key))
        return store_switch(*field, key, value, out) ? Stored::yes : Stored::invalid;
    if (key == "streams")
        return store_streams(settings.streams, value, out) ? Stored::yes : Stored::invalid;
    if (key == "connections")
        return store_connections(settings.connections, value, out) ? Stored::yes
                                                                    : Stored::invalid;
    if (key == "auth")
        return store_auth_choice(settings, value, out) ? Stored::yes : Stored::invalid;
    if (key == "hostkey")
        return store_host_key_policy(settings, value, out) ? Stored::yes : Stored::invalid;
    if (key == "timeout")
        return store_timeout(settings, value, out) ? Stored::yes : Stored::invalid;
    if (key == "limit")
        return store_limit(settings, value, out) ? Stored::yes : Stored::invalid;
    if (key == "report")
        return store_report(settings, value, out) ? Stored::yes : Stored::invalid;
    if (std::string* text = text_field(settings, key)) {
        *text = value;
        // An empty "-p:" counts as no password, and given after "-p:x" it takes that one back.
        if (key == "p") settings.password_given = !value.empty();
        return Stored::yes;
    }
    if (std::int32_t* number = number_field(settings, key)) {
        *number = leading_number(value);
        return Stored::yes;
    }
    return Stored::unknown;
}

// A key login needs no password (-p is then only the key's passphrase), and
// -passfile gives it from a file.
bool needs_password_option(const Settings& s) {
    // Relies on settings.auth being final: parse_command_line must have turned -i into publickey
    // before this is asked.
    return s.auth != AuthChoice::publickey && s.passfile.empty();
}

// Prints nothing itself: a missing text shows only as a false result of parse_command_line.
bool has_required_texts(const Settings& s) {
    return !s.host.empty() && !s.localfile.empty() &&
           (s.password_given || !needs_password_option(s)) && !s.remotepath.empty() &&
           !s.user.empty() && !s.action.empty();
}

}  // namespace

// Later colons stay in the value, which Windows paths need: "f:c:\tmp\hi.txt" gives the key "f"
// and the value "c:\tmp\hi.txt".
void split_option(const std::string& option, std::string& key, std::string& value) {
    const std::string::size_type colon = option.find(':');
    if (colon == std::string::npos) {
        key = option;
        value.clear();
    } else {
        key = option.substr(0, colon);
        value = option.substr(colon + 1);
    }
}

// An argc of 2 is the program name and one argument. To parse_command_line, "--help" would be the
// unknown key "-help", so this has to be asked first.
LoneRequest lone_request(int argc, const char* const* argv) {
    if (argc != 2) return LoneRequest::none;
    const std::string argument = argv[1];
    if (argument == "--help" || argument == "-help") return LoneRequest::help;
    if (argument == "--version") return LoneRequest::version;
    return LoneRequest::none;
}

// Writes into settings as it goes, so after a false result they may be partly filled. An option
// given twice keeps the last accepted value, but a rejected one fails the whole line even if a
// later one is right.
bool parse_command_line(int argc, const char* const* argv, Settings& settings, std::FILE* out) {
    bool rejected = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // A lone "-" passes this test and ends as an unrecognized option with an empty key.
        if (argument.empty() || argument[0] != '-') {
            std::fprintf(out, "Unrecognized argument: %s\n", argument.c_str());
            rejected = true;
            continue;
        }
        std::string key;
        std::string value;
        split_option(argument.substr(1), key, value);
        const Stored stored = store_option(settings, key, value, out);
        if (stored == Stored::unknown) std::fprintf(out, "Unrecognized option: %s\n", key.c_str());
        // Once set, rejected stays set, whatever the arguments after it bring.
        rejected = rejected || stored != Stored::yes;
    }
    // Resuming continues a partial file, which writing in place never leaves.
    if (settings.resume && settings.inplace) {
        std::fputs("Invalid value for -resume: -inplace:1 leaves no partial file to resume\n", out);
        rejected = true;
    }
    // Two sources of one password: which one was meant is a guess.
    if (settings.password_given && !settings.passfile.empty()) {
        std::fputs("Invalid value for -passfile: -p gives the password already; use one of them\n",
                   out);
        rejected = true;
    }
    // A key file alone asks for a key login, while an explicit -auth wins over it. This has to
    // come before has_required_texts, or "-i:keyfile" without -p would be turned down for want of
    // a password.
    if (settings.auth == AuthChoice::automatic && !settings.identity.empty())
        settings.auth = AuthChoice::publickey;
    return has_required_texts(settings) && !rejected;
}

std::optional<AuthChoice> parse_auth_choice(const std::string& value) {
    if (value == "password") return AuthChoice::password;
    if (value == "keyboard-interactive") return AuthChoice::keyboard_interactive;
    if (value == "publickey") return AuthChoice::publickey;
    return std::nullopt;
}

std::optional<HostKeyPolicy> parse_host_key_policy(const std::string& value) {
    if (value == "strict") return HostKeyPolicy::strict;
    if (value == "new") return HostKeyPolicy::trust_new;
    return std::nullopt;
}

std::optional<std::int32_t> parse_timeout_seconds(const std::string& value) {
    // Plain digits only: "5s", "-1" or " 5" are mistakes, not 5 or 0.
    if (value.empty() || value.size() > 6 ||
        value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // Six digits fit into a long of 32 bits, so strtol cannot overflow: "999999" is read correctly
    // and then refused by the range, and "000005" is 5.
    const long seconds = std::strtol(value.c_str(), nullptr, 10);
    if (seconds < 1 || seconds > longest_timeout_seconds) return std::nullopt;
    return static_cast<std::int32_t>(seconds);
}

// Reads a run of digits and then at most one suffix letter, which becomes a shift: "500K" is 500
// shifted by 10, or 512000.
std::optional<std::uint64_t> parse_rate(const std::string& value) {
    // For digits alone this is npos, so substr takes the whole text and the suffix is empty. For
    // "K" it is 0, which leaves the number empty and refused below.
    const std::string::size_type digits = value.find_first_not_of("0123456789");
    const std::string number = value.substr(0, digits);
    const std::string suffix = digits == std::string::npos ? "" : value.substr(digits);
    int shift = 0;
    if (suffix == "K" || suffix == "k") shift = 10;
    else if (suffix == "M" || suffix == "m") shift = 20;
    else if (suffix == "G" || suffix == "g") shift = 30;
    else if (!suffix.empty()) return std::nullopt;
    // 19 digits always fit in 64 bits; the shift may still carry past them.
    if (number.empty() || number.size() > 19) return std::nullopt;
    const std::uint64_t count = std::strtoull(number.c_str(), nullptr, 10);
    // Tested before shifting, because the shift would silently drop the high bits. With G the
    // bound is 17179869183: that count passes, and one more is refused.
    if (count == 0 || count > (UINT64_MAX >> shift)) return std::nullopt;
    return count << shift;
}
