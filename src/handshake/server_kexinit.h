// The server's algorithm proposal, read from the first bytes it sends: any
// text lines, its version line, then its KEXINIT packet, still unencrypted.
#pragma once

#include <optional>
#include <string_view>

#include "handshake/algorithms.h"

struct ServerProposal {
    NameList kex;
    NameList host_key;
    NameList cipher_cs;  // client to server
    NameList cipher_sc;  // server to client
    NameList mac_cs;
    NameList mac_sc;
    NameList compression_cs;
    NameList compression_sc;
};

// Nothing when `received` holds no complete KEXINIT, or one that is not well
// formed: every name 1 to 64 printable ASCII characters, no spaces or commas.
std::optional<ServerProposal> parse_server_kexinit(std::string_view received);
