// Fuzzes the -h classifier. What it accepts must be recorded only in the
// characters of addresses and names, must classify again to itself, and its
// IPv4 and IPv6 verdicts and IPv6 form must agree with inet_pton/inet_ntop.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/host_address.h"

namespace {

bool only_address_characters(const std::string& text) {
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':';
        if (!ok) return false;
    }
    return !text.empty();
}

void check_against_inet(const std::string& text, const HostAddress& address) {
    unsigned char bytes[16];
    char shown[INET6_ADDRSTRLEN];
    const bool ipv4 = inet_pton(AF_INET, text.c_str(), bytes) == 1;
    const bool ipv6 = inet_pton(AF_INET6, text.c_str(), bytes) == 1;
    if (ipv4 != (address.kind == HostKind::ipv4)) __builtin_trap();
    if (ipv6 != (address.kind == HostKind::ipv6 && text.front() != '[')) __builtin_trap();
    if (ipv6 && (!inet_ntop(AF_INET6, bytes, shown, sizeof shown) ||
                 address.known_hosts_name != shown))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const HostAddress address = classify_host(text);
    if (address.kind == HostKind::refused) {
        if (!address.known_hosts_name.empty() || !address.dial.empty()) __builtin_trap();
    } else {
        if (!only_address_characters(address.known_hosts_name)) __builtin_trap();
        const HostAddress again = classify_host(address.known_hosts_name);
        if (again.kind != address.kind || again.known_hosts_name != address.known_hosts_name)
            __builtin_trap();
    }
    // inet_pton reads up to a NUL; compare only texts it sees whole.
    if (text.find('\0') == std::string::npos) check_against_inet(text, address);
    return 0;
}
