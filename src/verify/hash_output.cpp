/*
 * Accepts a server's digest answer only when its length, digest and surrounding text fit the
 * expected form exactly, and otherwise returns nothing. Both parsers check sizes before slicing
 * and yield lower-case hexadecimal.
 */
#include "verify/hash_output.h"

#include <algorithm>

namespace {

bool lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<std::string> parse_hash_output(std::string_view output, std::size_t digest_bytes) {
    const std::size_t digits = digest_bytes * 2;
    // A 32-byte digest needs 64 digits and 4 tail characters, 68 together; the exact size also
    // keeps both substr calls in range.
    if (output.size() != digits + 4) return std::nullopt;
    const std::string_view digest = output.substr(0, digits);
    const std::string_view tail = output.substr(digits);
    if (!lower_hex(digest) || (tail != "  -\n" && tail != " *-\n")) return std::nullopt;
    return std::string(digest);
}

std::optional<CheckFileReply> parse_check_file_reply(std::string_view data, HashAlgorithm asked) {
    if (data.size() < 4) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    const std::size_t name_length = (std::size_t{byte(0)} << 24) | (std::size_t{byte(1)} << 16) |
                                    (std::size_t{byte(2)} << 8) | std::size_t{byte(3)};
    // Subtracting cannot wrap after the size check above. A sha256 reply has 4 + 6 + 32 = 42
    // bytes, so 6 is compared with 38.
    if (name_length > data.size() - 4) return std::nullopt;
    const std::string_view name = data.substr(4, name_length);
    const std::string_view digest = data.substr(4 + name_length);
    if (name != hash_wire_name(asked) || digest.size() != hash_length(asked)) return std::nullopt;
    return CheckFileReply{asked, hex_text(digest)};
}
