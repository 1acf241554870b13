#include "handshake/algorithms.h"

#include <algorithm>

#include "platform/platform.h"

// The post-quantum hybrid first: traffic recorded today stays safe from a
// future quantum computer as long as ML-KEM or X25519 holds.
NameList kex_preference() {
    return {"mlkem768x25519-sha256",
            "curve25519-sha256",
            "curve25519-sha256@libssh.org",
            "ecdh-sha2-nistp256",
            "ecdh-sha2-nistp384",
            "ecdh-sha2-nistp521",
            "diffie-hellman-group-exchange-sha256",
            "diffie-hellman-group16-sha512",
            "diffie-hellman-group18-sha512",
            "diffie-hellman-group14-sha256"};
}

// By measurement (doc/performance.md, "Cipher order"): where the CPU accelerates AES,
// AES-GCM costs kestrix the least CPU, then chacha20-poly1305, then AES-CTR
// with its separate MAC. Without that, AES is far slower and chacha20-poly1305
// leads, as in OpenSSH's own order.
NameList cipher_preference(bool aes_accelerated) {
    if (aes_accelerated)
        return {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com",
                "chacha20-poly1305@openssh.com", "aes128-ctr", "aes192-ctr", "aes256-ctr"};
    return {"chacha20-poly1305@openssh.com", "aes128-ctr", "aes192-ctr", "aes256-ctr",
            "aes128-gcm@openssh.com", "aes256-gcm@openssh.com"};
}

NameList cipher_preference() { return cipher_preference(platform::cpu_accelerates_aes()); }

NameList mac_preference() {
    return {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
            "hmac-sha1-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1"};
}

NameList compression_preference(bool compression) {
    if (!compression) return {"none"};
    return {"zlib", "zlib@openssh.com"};
}

void set_compression_preference(LIBSSH2_SESSION* session, bool compression) {
    if (!compression) return;
    const std::string methods = comma_list(compression_preference(true));
    libssh2_session_flag(session, LIBSSH2_FLAG_COMPRESS, 1);
    libssh2_session_method_pref(session, LIBSSH2_METHOD_COMP_CS, methods.c_str());
    libssh2_session_method_pref(session, LIBSSH2_METHOD_COMP_SC, methods.c_str());
}

NameList host_key_preference(const NameList& preferred) {
    NameList list = {"ssh-ed25519",        "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                     "ecdsa-sha2-nistp521", "rsa-sha2-512",        "rsa-sha2-256"};
    // Each preferred name found behind the front part is rotated into place
    // at its end; a name already in the front part (a repeat) stays put.
    auto front_end = list.begin();
    for (const std::string& name : preferred) {
        const auto found = std::find(front_end, list.end(), name);
        if (found == list.end()) continue;
        std::rotate(front_end, found, found + 1);
        ++front_end;
    }
    return list;
}

std::string comma_list(const NameList& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ',';
        text += name;
    }
    return text;
}

void set_algorithm_preferences(LIBSSH2_SESSION* session,
                               const std::vector<std::string>& preferred_host_keys) {
    // libssh2 drops the names it does not implement and fails only when none
    // is left, which cannot happen with these lists on the OpenSSL backend.
    const std::string ciphers = comma_list(cipher_preference());
    const std::string macs = comma_list(mac_preference());
    libssh2_session_method_pref(session, LIBSSH2_METHOD_KEX, comma_list(kex_preference()).c_str());
    libssh2_session_method_pref(session, LIBSSH2_METHOD_HOSTKEY,
                                comma_list(host_key_preference(preferred_host_keys)).c_str());
    libssh2_session_method_pref(session, LIBSSH2_METHOD_CRYPT_CS, ciphers.c_str());
    libssh2_session_method_pref(session, LIBSSH2_METHOD_CRYPT_SC, ciphers.c_str());
    libssh2_session_method_pref(session, LIBSSH2_METHOD_MAC_CS, macs.c_str());
    libssh2_session_method_pref(session, LIBSSH2_METHOD_MAC_SC, macs.c_str());
}
