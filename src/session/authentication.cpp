/*
 * Asks the server which login methods it accepts for the user, picks one and reports how it went.
 * authenticate_user turns the server's list into flags, lets choose_method pick, and hands over to
 * one try function; if that fails, the login fails, without falling back to another method. Asking
 * for the list is itself a login attempt without credentials, so getting no list can mean success.
 */
#include "session/authentication.h"

#include <cstdio>

#include "platform/platform.h"
#include "session/answer_limit.h"
#include "session/failure_reason.h"
#include "session/kbdint_responder.h"

namespace {

const char public_key_path[] = "~/.ssh/id_rsa.pub";
const char private_key_path[] = "~/.ssh/id_rsa";

unsigned int length_of(const std::string& text) { return static_cast<unsigned int>(text.size()); }

bool try_password(LIBSSH2_SESSION* session, const Settings& settings) {
    if (libssh2_userauth_password_ex(session, settings.user.c_str(), length_of(settings.user),
                                     settings.password.c_str(), length_of(settings.password),
                                     nullptr) == 0)
        return true;
    std::fputs("Authentication by settings.password.c_str() failed.\n", stderr);
    print_session_reason(session);
    return false;
}

bool try_keyboard_interactive(LIBSSH2_SESSION* session, const Settings& settings) {
    // The wrapper keeps the time the user spends typing from using up the session's answer limit.
    const bool ok = keyboard_interactive_with_typing_excluded(session, settings.user.c_str(),
                                                             length_of(settings.user),
                                                             kbdint_responder) == 0;
    std::fputs(ok ? "\tAuthentication by keyboard-interactive succeeded.\n"
                  : "\tAuthentication by keyboard-interactive failed!\n",
               stdout);
    // Printed straight after the attempt, since the reason is read from the session's last error,
    // which a later library call could replace.
    if (!ok) print_session_reason(session);
    return ok;
}

bool try_publickey(LIBSSH2_SESSION* session, const Settings& settings) {
    const std::string home = platform::home_folder();
    const std::string public_key = expand_home(public_key_path, home);
    const std::string private_key = expand_home(private_key_path, home);
    // The password from the settings serves here as the passphrase of the private key file.
    const bool ok = libssh2_userauth_publickey_fromfile_ex(
                        session, settings.user.c_str(), length_of(settings.user),
                        public_key.c_str(), private_key.c_str(), settings.password.c_str()) == 0;
    std::fputs(ok ? "\tAuthentication by public key succeeded.\n"
                  : "\tAuthentication by public key failed!\n",
               stdout);
    if (!ok) print_session_reason(session);
    return ok;
}

// No list means the server let the user in without authentication, or the
// request itself failed.
bool accepted_without_list(LIBSSH2_SESSION* session) {
    // Both cases give a null list; only the session's authenticated state tells them apart.
    if (libssh2_userauth_authenticated(session)) {
        std::fputs("Authentication methods: \n", stdout);
        return true;
    }
    std::fputs("Could not get the authentication methods.\n", stderr);
    print_session_reason(session);
    return false;
}

}  // namespace

int method_flags(std::string_view list) {
    int flags = 0;
    // Each name is searched for in the whole text, so order does not matter: "publickey,password"
    // gives 4 | 1 = 5, for which choose_method returns password. A list with none of the three
    // names gives 0, hence AuthMethod::none.
    if (list.find("password") != std::string_view::npos) flags |= method_password;
    if (list.find("keyboard-interactive") != std::string_view::npos)
        flags |= method_keyboard_interactive;
    if (list.find("publickey") != std::string_view::npos) flags |= method_publickey;
    return flags;
}

AuthMethod choose_method(int flags) {
    if (flags & method_password) return AuthMethod::password;
    if (flags & method_keyboard_interactive) return AuthMethod::keyboard_interactive;
    if (flags & method_publickey) return AuthMethod::publickey;
    return AuthMethod::none;
}

std::string expand_home(const std::string& path, const std::string& home) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (home.empty() || path.rfind("~/", 0) != 0) return path;
    // Dropping just the "~" keeps the slash: "/home/u" and "~/.ssh/id_rsa" give
    // "/home/u/.ssh/id_rsa".
    return home + path.substr(1);
}

bool authenticate_user(LIBSSH2_SESSION* session, const Settings& settings) {
    // The returned text belongs to the session and is not freed here.
    const char* list = libssh2_userauth_list(session, settings.user.c_str(), length_of(settings.user));
    if (!list) return accepted_without_list(session);
    std::printf("Authentication methods: %s\n", list);
    switch (choose_method(method_flags(list))) {
    case AuthMethod::password: return try_password(session, settings);
    case AuthMethod::keyboard_interactive: return try_keyboard_interactive(session, settings);
    case AuthMethod::publickey: return try_publickey(session, settings);
    case AuthMethod::none: break;
    }
    std::fputs("No supported authentication methods found!\n", stdout);
    return false;
}
