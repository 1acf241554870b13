#include "partials/source_identity.h"

#include <charconv>
#include <cstdio>

namespace {

constexpr std::string_view header = "kestrix-source 1\n";

// Digits only, no sign, no leading zero but in "0", within the type.
template <typename Number>
bool take_number(std::string_view& text, Number& number, std::size_t max_digits) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > max_digits || (digits > 1 && text[0] == '0')) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + digits, number);
    if (error != std::errc{} || end != text.data() + digits) return false;
    text.remove_prefix(digits);
    return true;
}

bool take(std::string_view& text, std::string_view expected) {
    if (text.substr(0, expected.size()) != expected) return false;
    text.remove_prefix(expected.size());
    return true;
}

}  // namespace

std::string identity_record(const SourceIdentity& identity) {
    char line[96];
    std::snprintf(line, sizeof line, "size %llu\nmtime %lld.%09u\n",
                  static_cast<unsigned long long>(identity.size),
                  static_cast<long long>(identity.mtime_seconds),
                  static_cast<unsigned>(identity.mtime_nanoseconds));
    return std::string(header) + line;
}

std::optional<SourceIdentity> parse_identity_record(std::string_view text) {
    SourceIdentity identity;
    // Times before 1970 are written as such by no file system kestrix reads.
    if (!take(text, header) || !take(text, "size ") || !take_number(text, identity.size, 20) ||
        !take(text, "\nmtime ") || !take_number(text, identity.mtime_seconds, 19) ||
        !take(text, "."))
        return std::nullopt;
    if (text.size() < 9) return std::nullopt;
    std::string_view nanoseconds = text.substr(0, 9);
    if (nanoseconds.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint32_t value = 0;
    std::from_chars(nanoseconds.data(), nanoseconds.data() + 9, value);
    identity.mtime_nanoseconds = value;
    text.remove_prefix(9);
    if (text != "\n") return std::nullopt;
    return identity;
}
