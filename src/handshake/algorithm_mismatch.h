// Which kind of algorithm a server and kestrix have none in common of, said
// so that a user can act on it.
#pragma once

#include <optional>
#include <string>

#include "handshake/server_kexinit.h"

// The words after "Reason: " for the first method type, in the order libssh2
// negotiates them, on which kestrix's offer and the server's proposal share
// no name, such as "the server offers only outdated ciphers (3des-cbc);
// kestrix does not use them". Nothing when every type has a match.
// `compression` says whether kestrix offered compression (else it offered "none").
std::optional<std::string> algorithm_mismatch(const ServerProposal& server, bool compression);
