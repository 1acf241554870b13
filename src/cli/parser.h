#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/settings.h"

// Splits "key:value" at the first colon; without a colon the value is empty.
void split_option(const std::string& option, std::string& key, std::string& value);

enum class LoneRequest { none, help, version };
// "--help" or "-help", or "--version", alone after the program name; none
// for any other command line, which is parsed as options.
LoneRequest lone_request(int argc, const char* const* argv);

// Fills settings from every argument after the program name, printing one line
// per rejected argument to out. True when all six texts are set (the
// password not for a key login, nor with -passfile) and nothing was rejected.
bool parse_command_line(int argc, const char* const* argv, Settings& settings,
                        std::FILE* out = stdout);

// The method -auth names, exactly as written; nothing for any other text.
std::optional<AuthChoice> parse_auth_choice(const std::string& value);

// "strict" or "new", exactly; nothing for any other text.
std::optional<HostKeyPolicy> parse_host_key_policy(const std::string& value);

// A day at most: a longer wait is no limit a script would choose.
constexpr std::int32_t longest_timeout_seconds = 86400;
// Whole seconds from 1 to longest_timeout_seconds in plain digits; nothing
// for any other text.
std::optional<std::int32_t> parse_timeout_seconds(const std::string& value);

// Bytes per second in plain digits, with K, M or G (1024-based, either case)
// for a multiple: "500K", "2M". Nothing for 0, a sign, blanks, any other
// suffix, more than 19 digits, or a rate past 64 bits.
std::optional<std::uint64_t> parse_rate(const std::string& value);
