// Fuzzes what a server sends first: the KEXINIT parser, and for what it
// accepts, the explanation of a failed negotiation, with and without
// compression. Any name that reaches the explanation must be printable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "handshake/algorithm_mismatch.h"
#include "handshake/server_kexinit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    const auto proposal = parse_server_kexinit(received);
    if (!proposal) return 0;
    for (const bool compression : {false, true}) {
        const auto reason = algorithm_mismatch(*proposal, compression);
        if (!reason) continue;
        for (const char c : *reason)
            if (c < ' ' || c > '~') std::abort();
    }
    return 0;
}
