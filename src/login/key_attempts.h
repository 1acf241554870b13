// What the public-key step tried, and the reason given when no key got in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct KeyAttempt {
    std::string name;         // "the agent's key COMMENT" or "the key file PATH"
    std::string type;         // the key's algorithm name; empty when unknown
    std::string fingerprint;  // "SHA256:..."; empty when unknown
    std::string problem;      // why it was not offered; empty when the server refused it
};

// The name with its type and fingerprint, as far as they are known:
// "the key file /h/.ssh/id_rsa (ssh-rsa SHA256:...)".
std::string key_description(const KeyAttempt& key);

// One key: the server refused it, or its problem. Several, or a login the
// server cut short (stopped says how): each of them in the order tried.
std::string key_login_reason(const std::vector<KeyAttempt>& tried, std::string_view stopped);
