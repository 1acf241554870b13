#include "handshake/negotiated.h"

#include <cstddef>
#include <string>

#include "messages/fingerprint.h"
#include "messages/verbose.h"

namespace {

void print_method(LIBSSH2_SESSION* session, const char* label, int type) {
    const char* name = libssh2_session_methods(session, type);
    print_detail(label, name ? name : "(unknown)");
}

std::string host_key_fingerprint(LIBSSH2_SESSION* session) {
    std::size_t length = 0;
    int type = 0;
    const char* blob = libssh2_session_hostkey(session, &length, &type);
    if (!blob) return "(unknown)";
    return sha256_fingerprint({blob, length});
}

}  // namespace

void print_negotiated(LIBSSH2_SESSION* session) {
    const char* banner = libssh2_session_banner_get(session);
    print_detail("Server identification", banner ? banner : "(none)");
    print_method(session, "Key exchange", LIBSSH2_METHOD_KEX);
    print_method(session, "Host key type", LIBSSH2_METHOD_HOSTKEY);
    print_detail("Host key fingerprint", host_key_fingerprint(session));
    print_method(session, "Cipher client to server", LIBSSH2_METHOD_CRYPT_CS);
    print_method(session, "Cipher server to client", LIBSSH2_METHOD_CRYPT_SC);
    print_method(session, "MAC client to server", LIBSSH2_METHOD_MAC_CS);
    print_method(session, "MAC server to client", LIBSSH2_METHOD_MAC_SC);
    print_method(session, "Compression client to server", LIBSSH2_METHOD_COMP_CS);
    print_method(session, "Compression server to client", LIBSSH2_METHOD_COMP_SC);
}
