#include "handshake/server_kexinit.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr unsigned char kexinit_message = 20;
constexpr std::size_t cookie_size = 16;
constexpr std::size_t longest_name = 64;

// Reads big-endian fields from the front of a byte string; any read past its
// end fails and leaves it failed.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    bool u32(std::uint32_t& value) {
        if (!take(4)) return false;
        const auto at = [this](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(taken_[i]));
        };
        value = at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3);
        return true;
    }
    bool byte(unsigned char& value) {
        if (!take(1)) return false;
        value = static_cast<unsigned char>(taken_[0]);
        return true;
    }
    bool bytes(std::size_t count, std::string_view& value) {
        if (!take(count)) return false;
        value = taken_;
        return true;
    }

private:
    bool take(std::size_t count) {
        if (count > rest_.size()) return false;
        taken_ = rest_.substr(0, count);
        rest_.remove_prefix(count);
        return true;
    }
    std::string_view rest_;
    std::string_view taken_;
};

bool valid_name(std::string_view name) {
    return !name.empty() && name.size() <= longest_name &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return c > ' ' && c <= '~' && c != ','; });
}

bool read_name_list(Reader& reader, NameList& names) {
    std::uint32_t length = 0;
    std::string_view text;
    if (!reader.u32(length) || !reader.bytes(length, text)) return false;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view name = text.substr(0, comma);
        if (!valid_name(name)) return false;
        names.emplace_back(name);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
        if (text.empty()) return false;  // a trailing comma: an empty name
    }
    return true;
}

std::optional<ServerProposal> parse_kexinit_payload(std::string_view payload) {
    Reader reader(payload);
    unsigned char type = 0;
    std::string_view cookie;
    ServerProposal p;
    if (!reader.byte(type) || type != kexinit_message || !reader.bytes(cookie_size, cookie))
        return std::nullopt;
    // The remaining fields (languages, the guess flag) are not needed.
    const bool complete =
        read_name_list(reader, p.kex) && read_name_list(reader, p.host_key) &&
        read_name_list(reader, p.cipher_cs) && read_name_list(reader, p.cipher_sc) &&
        read_name_list(reader, p.mac_cs) && read_name_list(reader, p.mac_sc) &&
        read_name_list(reader, p.compression_cs) && read_name_list(reader, p.compression_sc);
    if (!complete) return std::nullopt;
    return p;
}

// The bytes after the version line: lines before it that do not start with
// "SSH-" are the server's greeting text.
std::optional<std::string_view> after_version_line(std::string_view received) {
    while (!received.empty()) {
        const std::size_t end = received.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        const bool version = received.substr(0, 4) == "SSH-";
        received.remove_prefix(end + 1);
        if (version) return received;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ServerProposal> parse_server_kexinit(std::string_view received) {
    const std::optional<std::string_view> packets = after_version_line(received);
    if (!packets) return std::nullopt;
    // Before keys are exchanged a packet is its length, the padding length,
    // the payload and the padding, with no MAC. The KEXINIT may follow other
    // packets (such as SSH_MSG_IGNORE).
    Reader reader(*packets);
    std::uint32_t length = 0;
    unsigned char padding = 0;
    std::string_view body;
    while (reader.u32(length) && reader.bytes(length, body)) {
        Reader packet(body);
        std::string_view payload;
        if (!packet.byte(padding) || padding + 1U > length ||
            !packet.bytes(length - padding - 1U, payload) || payload.empty())
            return std::nullopt;
        if (static_cast<unsigned char>(payload[0]) == kexinit_message)
            return parse_kexinit_payload(payload);
    }
    return std::nullopt;
}
