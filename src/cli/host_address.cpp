/*
 * Sorts a host text into an IPv4 address, an IPv6 address, a name or a refusal from its characters
 * alone, without asking a resolver. classify_host looks at brackets and colons first; a text with
 * neither is tried as an IPv4 address and then checked as a name. IPv6 texts are parsed into eight
 * words and written out again, and names are lowered, so that spellings differing only in form
 * give the same dial and known_hosts text. The helpers share no state, and a refusal travels back
 * as an ordinary HostAddress that carries its reason.
 */
#include "cli/host_address.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Words = std::array<std::uint16_t, 8>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    const char lower = to_lower(c);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

// Leaves kind at its default, refused. The pointer is stored, not the text, so pass a string
// literal or something that lives as long.
HostAddress refused(const char* problem) {
    HostAddress address;
    address.problem = problem;
    return address;
}

// Four parts of one to three digits, each at most 255, none with a leading
// zero: inet_pton's form, so no shorthand, octal or hexadecimal reading.
bool parse_ipv4(std::string_view text, Ipv4Bytes& bytes) {
    std::size_t i = 0;
    for (std::size_t part = 0; part < bytes.size(); ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        const std::size_t start = i;
        unsigned value = 0;
        // Stops after three digits, so value stays below 1000. A fourth digit then fails as a
        // missing dot or as leftover text: "1234.1.1.1" reads 123 and meets '4' where '.' must
        // stand.
        while (i < text.size() && is_digit(text[i]) && i - start < 3)
            value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        const std::size_t length = i - start;
        if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) return false;
        bytes[part] = static_cast<std::uint8_t>(value);
    }
    return i == text.size();
}

// Moves the words after a "::" to the end and fills the gap with zeros.
void open_gap(Ipv6Words& words, std::size_t gap, std::size_t count) {
    // With "1::2:3" the words are 1, 2, 3, gap is 1 and count is 3: tail is 2, the words 2 and 3
    // move to places 6 and 7, and places 1 to 5 become zero. Needs gap <= count. The copy runs
    // backward because source and target may overlap.
    const std::size_t tail = count - gap;
    std::copy_backward(words.begin() + static_cast<std::ptrdiff_t>(gap),
                       words.begin() + static_cast<std::ptrdiff_t>(count), words.end());
    std::fill(words.begin() + static_cast<std::ptrdiff_t>(gap),
              words.end() - static_cast<std::ptrdiff_t>(tail), 0);
}

// inet_pton's IPv6 forms: groups of one to four hex digits, at most one "::"
// standing for one or more zero groups, an optional dotted quad as the last
// 32 bits.
bool parse_ipv6(std::string_view text, Ipv6Words& words) {
    words = {};
    std::size_t count = 0;
    std::size_t gap = words.size() + 1;  // where the "::" stands; none yet
    std::size_t i = 0;
    if (text.starts_with("::")) {
        gap = 0;
        i = 2;
        if (i == text.size()) return true;
    }
    for (;;) {
        std::size_t end = i;
        unsigned value = 0;
        while (end < text.size() && end - i < 4 && hex_value(text[end]) >= 0)
            value = value * 16 + static_cast<unsigned>(hex_value(text[end++]));
        if (end < text.size() && text[end] == '.') {
            Ipv4Bytes bytes{};
            if (count > words.size() - 2 || !parse_ipv4(text.substr(i), bytes)) return false;
            words[count++] = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
            words[count++] = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
            break;
        }
        // An empty group is refused here, as in ":::", and so is a ninth one, before it could be
        // written past the array.
        if (end == i || count == words.size()) return false;
        words[count++] = static_cast<std::uint16_t>(value);
        if (end == text.size()) break;
        if (text[end] != ':' || ++end == text.size()) return false;
        if (text[end] == ':') {
            if (gap <= words.size()) return false;
            gap = count;
            if (++end == text.size()) break;
        }
        i = end;
    }
    // Without "::" there must be exactly eight words. With it, eight written words are refused,
    // because the "::" would stand for none.
    if (gap > words.size()) return count == words.size();
    if (count == words.size()) return false;
    open_gap(words, gap, count);
    return true;
}

void append_hex(std::string& out, unsigned value) {
    static const char digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (value >> shift) & 15;
        if (digit != 0 || started || shift == 0) {
            out += digits[digit];
            started = true;
        }
    }
}

// inet_ntop's form: lower case, no leading zeros, the first longest run of
// two or more zero groups as "::", and a dotted quad after "::" or "::ffff:".
std::string format_ipv6(const Ipv6Words& words) {
    // Past the end means no run found. Since best_length starts at 1 and must be exceeded, a lone
    // zero group stays "0" and the first of equal runs wins.
    std::size_t best = words.size();
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < words.size();) {
        std::size_t end = i;
        while (end < words.size() && words[end] == 0) ++end;
        if (end - i > best_length) {
            best = i;
            best_length = end - i;
        }
        i = end == i ? i + 1 : end;
    }
    // A run of exactly six leaves word 6 non-zero, so "::1", whose run is seven long, stays in
    // hex.
    const bool ipv4_tail =
        best == 0 && (best_length == 6 || (best_length == 5 && words[5] == 0xffff));
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The run adds one ':'; the second comes from the next group's separator, or from the line
        // after the loop when the run reaches the end. An all-zero address is built from these two
        // alone.
        if (i >= best && i < best + best_length) {
            if (i == best) out += ':';
            continue;
        }
        if (i != 0) out += ':';
        if (i == 6 && ipv4_tail) {
            out += std::to_string(words[6] >> 8) + '.' + std::to_string(words[6] & 0xff) + '.' +
                   std::to_string(words[7] >> 8) + '.' + std::to_string(words[7] & 0xff);
            break;
        }
        append_hex(out, words[i]);
    }
    if (best + best_length == words.size()) out += ':';
    return out;
}

HostAddress ipv6_address(std::string_view text) {
    if (text.find('%') != std::string_view::npos)
        return refused("IPv6 zone indexes (%) are not supported");
    Ipv6Words words{};
    if (!parse_ipv6(text, words)) return refused("it is not a valid IPv6 address");
    HostAddress address;
    address.kind = HostKind::ipv6;
    address.known_hosts_name = format_ipv6(words);
    address.dial = address.known_hosts_name;
    return address;
}

// Decimal, or "0x" and hex digits: what resolvers take for part of an IPv4
// address.
bool is_number(std::string_view label) {
    const auto is_hex = [](char c) { return hex_value(c) >= 0; };
    if (label.size() >= 2 && label[0] == '0' && to_lower(label[1]) == 'x')
        return std::all_of(label.begin() + 2, label.end(), is_hex);
    return std::all_of(label.begin(), label.end(), is_digit);
}

HostAddress host_name(std::string_view text) {
    const bool allowed = std::all_of(text.begin(), text.end(), [](char c) {
        return is_letter(c) || is_digit(c) || c == '-' || c == '.';
    });
    if (!allowed) return refused("a host name holds only letters, digits, '-' and '.'");
    std::string_view name = text;
    if (name.ends_with('.')) name.remove_suffix(1);  // an absolute name
    if (name.size() > 253) return refused("a host name is at most 253 characters long");
    std::string_view last;
    // The <= lets an empty last part be seen: "a.." becomes "a.", whose second part is empty and
    // refused.
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        last = name.substr(start, dot - start);
        if (last.empty() || last.size() > 63)
            return refused("each part of a host name between dots holds 1 to 63 characters");
        if (last.front() == '-' || last.back() == '-')
            return refused("no part of a host name begins or ends with '-'");
        start = dot + 1;
    }
    if (is_number(last))
        return refused("an IPv4 address is four numbers from 0 to 255 without leading zeros");
    HostAddress address;
    address.kind = HostKind::name;
    std::transform(text.begin(), text.end(), std::back_inserter(address.known_hosts_name),
                   to_lower);
    address.dial = address.known_hosts_name;
    return address;
}

}  // namespace

HostAddress classify_host(std::string_view text) {
    if (text.empty()) return refused("it is empty");
    const std::size_t colons = static_cast<std::size_t>(std::count(text.begin(), text.end(), ':'));
    if (text.front() == '[') {
        if (text.find("]:") != std::string_view::npos)
            return refused("the port goes in -port:, not after the address");
        // After this check the text holds at least both brackets, since a lone "[" does not end in
        // ']', so size() - 2 cannot wrap.
        if (text.back() != ']') return refused("the brackets are not closed");
        HostAddress address = ipv6_address(text.substr(1, text.size() - 2));
        if (address.kind == HostKind::refused && colons == 0)
            return refused("brackets hold only an IPv6 address");
        return address;
    }
    if (colons == 1) return refused("the port goes in -port:, not after the address");
    if (colons > 1) return ipv6_address(text);
    Ipv4Bytes bytes{};
    if (parse_ipv4(text, bytes)) {
        HostAddress address;
        address.kind = HostKind::ipv4;
        address.dial = std::string(text);
        address.known_hosts_name = address.dial;
        return address;
    }
    return host_name(text);
}
