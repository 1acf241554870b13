#include "login/key_blob.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <openssl/evp.h>

namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

// Canonical padded base64 only; nothing for any other text.
std::optional<std::string> decode_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!is_base64_char(text[i])) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

// Reads an SSH wire string (32-bit big-endian length, then the bytes).
std::optional<std::string_view> take_string(std::string_view& data) {
    if (data.size() < 4) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(
                                               static_cast<unsigned char>(data[i])); };
    const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (length > data.size() - 4) return std::nullopt;
    const std::string_view value = data.substr(4, length);
    data.remove_prefix(4 + length);
    return value;
}

std::string_view first_line(std::string_view text) {
    const std::size_t end = text.find_first_of("\r\n");
    return end == std::string_view::npos ? text : text.substr(0, end);
}

std::string_view take_word(std::string_view& line) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    const std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
}

constexpr std::string_view private_begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view private_end = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view private_magic{"openssh-key-v1\0", 15};

// The base64 between the armour lines, line breaks removed.
std::optional<std::string> armoured_body(std::string_view text) {
    const std::size_t begin = text.find(private_begin);
    if (begin != 0) return std::nullopt;
    const std::size_t end = text.find(private_end);
    if (end == std::string_view::npos) return std::nullopt;
    std::string body;
    for (char c : text.substr(private_begin.size(), end - private_begin.size()))
        if (c != '\n' && c != '\r') body += c;
    return body;
}

}  // namespace

std::string blob_algorithm(std::string_view blob) {
    const std::optional<std::string_view> type = take_string(blob);
    return type && !type->empty() ? std::string(*type) : std::string();
}

std::string public_blob_from_pub_file(std::string_view text) {
    std::string_view line = first_line(text);
    const std::string_view type = take_word(line);
    const std::optional<std::string> blob = decode_base64(take_word(line));
    if (type.empty() || !blob || blob_algorithm(*blob) != type) return {};
    return *blob;
}

std::string public_blob_from_openssh_private_key(std::string_view text) {
    const std::optional<std::string> body = armoured_body(text);
    if (!body) return {};
    const std::optional<std::string> decoded = decode_base64(*body);
    if (!decoded || decoded->compare(0, private_magic.size(), private_magic) != 0) return {};
    std::string_view data = std::string_view(*decoded).substr(private_magic.size());
    // Cipher name, KDF name and KDF options come before the key count.
    for (int i = 0; i < 3; ++i)
        if (!take_string(data)) return {};
    if (data.size() < 4 || data.substr(0, 4) == std::string_view("\0\0\0\0", 4)) return {};
    data.remove_prefix(4);
    const std::optional<std::string_view> blob = take_string(data);
    if (!blob || blob_algorithm(*blob).empty()) return {};
    return std::string(*blob);
}
