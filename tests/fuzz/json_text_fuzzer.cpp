// Fuzzes the JSON string writer with server text: whatever comes in, what
// goes out is one quoted string of well-formed UTF-8 with no control
// character and no unescaped quote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messages/json_text.h"
#include "messages/visible_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string json =
        json_string(std::string_view(reinterpret_cast<const char*>(data), size));
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') std::abort();
    const std::string_view inside = std::string_view(json).substr(1, json.size() - 2);
    for (std::size_t i = 0; i < inside.size();) {
        const auto byte = static_cast<unsigned char>(inside[i]);
        if (byte < 0x20 || byte == 0x7F) std::abort();
        if (byte == '\\') {
            // An escape: \" \\ or \u followed by four hex digits.
            if (i + 1 >= inside.size()) std::abort();
            const char next = inside[i + 1];
            if (next == 'u') {
                if (i + 6 > inside.size()) std::abort();
                i += 6;
            } else if (next == '"' || next == '\\') {
                i += 2;
            } else {
                std::abort();
            }
            continue;
        }
        if (byte == '"') std::abort();
        const std::size_t length = byte < 0x80 ? 1 : utf8_sequence_length(inside.substr(i));
        if (length == 0) std::abort();
        // No C1 control as a raw UTF-8 sequence either.
        if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(inside[i + 1]) <= 0x9F)
            std::abort();
        i += length;
    }
    return 0;
}
