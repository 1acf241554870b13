// Public key blobs in the SSH wire encoding, for the known_hosts tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace test_keys {

using namespace std::string_literals;

inline std::string ssh_string(std::string_view bytes) {
    const auto length = static_cast<std::uint32_t>(bytes.size());
    std::string out = {static_cast<char>(length >> 24), static_cast<char>(length >> 16 & 0xff),
                       static_cast<char>(length >> 8 & 0xff), static_cast<char>(length & 0xff)};
    return out.append(bytes);
}

inline std::string ed25519(char fill) {
    return ssh_string("ssh-ed25519") + ssh_string(std::string(32, fill));
}

inline std::string rsa(char fill) {
    return ssh_string("ssh-rsa") + ssh_string("\x01\x00\x01"s) +
           ssh_string("\x00\xc3"s + std::string(254, fill));
}

inline std::string ecdsa256(char fill) {
    return ssh_string("ecdsa-sha2-nistp256") + ssh_string("nistp256") +
           ssh_string("\x04" + std::string(64, fill));
}

}  // namespace test_keys
