// OpenSSH's known_hosts format: the file's text read into entries, and host
// names matched against an entry's host field the way OpenSSH's client does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class HostMarker { none, revoked, cert_authority };

// One line that is neither blank nor a comment, read as OpenSSH's client
// reads it: up to a NUL, if any. Only a valid entry is ever compared with a
// key: its key field decoded as strict base64 (CR, VT and FF in it skipped),
// and the blob well-formed for its type, with the type inside it the same as
// the line's.
struct KnownHostsEntry {
    int line = 0;  // counted from 1
    HostMarker marker = HostMarker::none;
    std::string hosts;     // comma list of patterns, or one |1|salt|hash
    std::string key_type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", ...; that of the
                           // blob when valid (a line's "rsa-sha2-512" is "ssh-rsa")
    std::string key_blob;  // the decoded key; empty unless valid
    bool valid = false;
};

std::vector<KnownHostsEntry> parse_known_hosts(std::string_view text);

// Whether the host field names `name` ("host" on port 22, else "[host]:port"):
// a hashed field by HMAC-SHA1 of the name under its salt; a pattern list when
// one pattern matches (`*` any run, `?` one character, letters in any case)
// and no `!`-negated one does.
bool host_field_matches(std::string_view hosts, std::string_view name);

// The type name inside a public key blob when the blob is well-formed for
// that type ("ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp*", "ssh-ed25519");
// empty otherwise.
std::string key_blob_type(std::string_view blob);

// Strict standard base64 with padding; false on any other text.
bool decode_base64(std::string_view text, std::string& bytes);
std::string encode_base64(std::string_view bytes);
