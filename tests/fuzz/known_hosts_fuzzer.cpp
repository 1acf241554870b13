// Fuzzes the known_hosts reader: the input is the file's text. Every entry
// it calls valid must hold a well-formed key of its stated type, and the
// matching and the verdicts must hold up against any host field.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "trust/host_key.h"
#include "trust/known_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = parse_known_hosts(text);
    int previous_line = 0;
    for (const KnownHostsEntry& entry : entries) {
        if (entry.line <= previous_line) __builtin_trap();
        previous_line = entry.line;
        host_field_matches(entry.hosts, "[127.0.0.1]:2222");
        host_field_matches(entry.hosts, entry.hosts);
        if (!entry.valid) continue;
        std::string decoded;
        if (entry.key_blob.empty() || key_blob_type(entry.key_blob) != entry.key_type ||
            !decode_base64(encode_base64(entry.key_blob), decoded) || decoded != entry.key_blob)
            __builtin_trap();
    }
    const std::string name = "[127.0.0.1]:2222";
    for (const KnownHostsEntry& entry : entries) {
        if (!entry.valid) continue;
        const HostKeyCheck check = check_host_key(entries, name, entry.key_blob);
        if (check.verdict == HostKeyVerdict::unknown && host_field_matches(entry.hosts, name) &&
            entry.marker == HostMarker::none)
            __builtin_trap();  // a stored key for the host is never "unknown"
    }
    stored_host_key_algorithms(entries, name);
    return 0;
}
