/*
 * Asks the libssh2 session for what was agreed and prints it as labelled lines, with a placeholder
 * in brackets for a missing value, so the number and order of lines stay the same.
 */
#include "handshake/negotiated.h"

#include <string>

#include "messages/fingerprint.h"
#include "messages/verbose.h"

namespace {

void print_method(LIBSSH2_SESSION* session, const char* label, int type) {
    // Null until a method of this type has been agreed, hence the fallback below.
    const char* name = libssh2_session_methods(session, type);
    print_detail(label, name ? name : "(unknown)");
}

}  // namespace

void print_negotiated(LIBSSH2_SESSION* session) {
    const char* banner = libssh2_session_banner_get(session);
    print_detail("Server identification", banner ? banner : "(none)");
    print_method(session, "Key exchange", LIBSSH2_METHOD_KEX);
    print_method(session, "Host key type", LIBSSH2_METHOD_HOSTKEY);
    // Here a missing value is an empty string, not a null pointer.
    const std::string fingerprint = host_key_fingerprint(session);
    print_detail("Host key fingerprint", fingerprint.empty() ? "(unknown)" : fingerprint);
    // SSH negotiates each direction separately, so the two may differ.
    print_method(session, "Cipher client to server", LIBSSH2_METHOD_CRYPT_CS);
    print_method(session, "Cipher server to client", LIBSSH2_METHOD_CRYPT_SC);
    print_method(session, "MAC client to server", LIBSSH2_METHOD_MAC_CS);
    print_method(session, "MAC server to client", LIBSSH2_METHOD_MAC_SC);
    print_method(session, "Compression client to server", LIBSSH2_METHOD_COMP_CS);
    print_method(session, "Compression server to client", LIBSSH2_METHOD_COMP_SC);
}
