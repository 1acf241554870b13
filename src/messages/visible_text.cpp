#include "messages/visible_text.h"

#include <cstdint>

namespace {

// The digits hold 2, 3 and 3 bits, highest first: 0x1B gives 0, 3 and 3, written as \033.
void append_octal(std::string& out, unsigned char byte) {
    out += '\\';
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// U+0080 to U+009F, which some terminals obey like their raw 8-bit forms.
bool is_encoded_c1(std::string_view sequence) {
    return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
           static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

}  // namespace

// The length of the well-formed UTF-8 sequence at the start of text (RFC 3629:
// no overlong forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    unsigned char low = 0x80;   // the allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 followed by 80 to 9F would be overlong, and ED followed by A0 or more a surrogate, so
        // the second byte's range narrows.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The size is tested first, since at(1) on a sequence cut off by the end of the text would
    // read past it.
    if (text.size() < length || at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!is_continuation(at(i))) return 0;
    return length;
}

std::string visible_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
                append_octal(out, byte);
            else
                out += static_cast<char>(byte);
            ++i;
            continue;
        }
        const std::string_view rest = bytes.substr(i);
        const std::size_t length = utf8_sequence_length(rest);
        if (length == 0 || is_encoded_c1(rest.substr(0, length))) {
            // A malformed start costs one byte only, so E2 41 becomes \342 and a plain A; an
            // encoded C1 such as C2 9B is escaped whole, as \302\233.
            const std::size_t count = length == 0 ? 1 : length;
            for (std::size_t k = 0; k < count; ++k)
                append_octal(out, static_cast<unsigned char>(rest[k]));
            i += count;
            continue;
        }
        out.append(rest.substr(0, length));
        i += length;
    }
    return out;
}
