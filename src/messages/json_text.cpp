#include "messages/json_text.h"

#include <cstdio>

#include "messages/visible_text.h"

namespace {

void append_escaped(std::string& out, unsigned int code) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", code);
    out += text;
}

// The code point of a well-formed sequence of 1 to 4 bytes.
unsigned int code_point(std::string_view sequence) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (sequence.size() == 1) return at(0);
    unsigned int code = at(0) & (0x7Fu >> sequence.size());
    for (std::size_t i = 1; i < sequence.size(); ++i) code = (code << 6) | (at(i) & 0x3Fu);
    return code;
}

bool is_control(unsigned int code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

}  // namespace

std::string json_string(std::string_view bytes) {
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size();) {
        const std::string_view rest = bytes.substr(i);
        const std::size_t length =
            static_cast<unsigned char>(rest[0]) < 0x80 ? 1 : utf8_sequence_length(rest);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        const std::string_view sequence = rest.substr(0, length);
        const unsigned int code = code_point(sequence);
        if (code == '"' || code == '\\') {
            out += '\\';
            out += static_cast<char>(code);
        } else if (is_control(code)) {
            append_escaped(out, code);
        } else {
            out.append(sequence);
        }
        i += length;
    }
    out += '"';
    return out;
}
