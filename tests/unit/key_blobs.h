// Public key blobs in the SSH wire encoding, for the known_hosts tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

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

// fill·G on the curve, uncompressed: a point that lies on it, one per fill.
inline std::string curve_point(int curve_nid, char fill) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(curve_nid);
    EC_POINT* point = EC_POINT_new(group);
    BIGNUM* scalar = BN_new();
    BN_set_word(scalar, static_cast<unsigned char>(fill));
    EC_POINT_mul(group, point, scalar, nullptr, nullptr, nullptr);
    std::string bytes(EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0,
                                         nullptr),
                      '\0');
    EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED,
                       reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), nullptr);
    BN_free(scalar);
    EC_POINT_free(point);
    EC_GROUP_free(group);
    return bytes;
}

inline std::string ecdsa(std::string_view curve, int curve_nid, char fill) {
    return ssh_string("ecdsa-sha2-" + std::string(curve)) + ssh_string(curve) +
           ssh_string(curve_point(curve_nid, fill));
}

inline std::string ecdsa256(char fill) { return ecdsa("nistp256", NID_X9_62_prime256v1, fill); }

}  // namespace test_keys
