// The -h text sorted into what it names, before anything is dialled or
// recorded: a strict IPv4 address, an IPv6 address, a host name, or a text
// that is refused.
#pragma once

#include <string>
#include <string_view>

enum class HostKind { ipv4, ipv6, name, refused };

struct HostAddress {
    HostKind kind = HostKind::refused;
    std::string dial;              // the text handed to the resolver
    std::string known_hosts_name;  // how known_hosts names the host (port added later)
    const char* problem = "";      // why a refused text is refused
};

// IPv4: four decimal numbers from 0 to 255 without leading zeros, as
// inet_pton reads them. IPv6: inet_pton's forms, optionally in brackets,
// recorded in inet_ntop's compressed form. Names: RFC 1123 labels of letters,
// digits and '-' (1 to 63 characters, no '-' at either end), at most 253
// characters, one trailing dot allowed; a name whose last label is a number
// is refused, since resolvers read such texts as shortened IPv4 addresses.
HostAddress classify_host(std::string_view text);
