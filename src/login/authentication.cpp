#include "login/authentication.h"

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "login/kbdint_responder.h"
#include "messages/failure_reason.h"
#include "messages/verbose.h"
#include "messages/visible_text.h"
#include "platform/platform.h"
#include "session/answer_limit.h"

namespace {

// OpenSSH's default identities, in its order, among the key types the
// library signs with.
const char* const private_key_paths[] = {"~/.ssh/id_rsa", "~/.ssh/id_ecdsa", "~/.ssh/id_ed25519"};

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
    const bool ok = keyboard_interactive_with_typing_excluded(session, settings.user.c_str(),
                                                             length_of(settings.user),
                                                             kbdint_responder) == 0;
    std::fputs(ok ? "\tAuthentication by keyboard-interactive succeeded.\n"
                  : "\tAuthentication by keyboard-interactive failed!\n",
               stdout);
    if (!ok) print_session_reason(session);
    return ok;
}

bool file_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::string looked_for_text(const std::string& home) {
    std::string text = "no key file found: looked for ";
    for (std::size_t i = 0; i < std::size(private_key_paths); ++i) {
        if (i > 0) text += i + 1 < std::size(private_key_paths) ? ", " : " and ";
        text += expand_home(private_key_paths[i], home);
    }
    return text;
}

// The library's own texts for a key it could not load say little
// ("Callback returned error"), so the reason names the file instead.
void print_key_reason(LIBSSH2_SESSION* session, const KeyFiles& keys) {
    char* message = nullptr;
    const int code = libssh2_session_last_error(session, &message, nullptr, 0);
    const std::string library_text = message ? message : "";
    switch (classify_key_failure(code, library_text, !keys.public_key.empty())) {
    case KeyFailure::private_key_unusable:
        print_reason("the key file " + keys.private_key +
                     " could not be read or its passphrase is wrong");
        return;
    case KeyFailure::public_key_unusable:
        print_reason("the public key file " + keys.public_key +
                     " could not be used: " + library_text);
        return;
    case KeyFailure::other: break;
    }
    print_session_reason(session);
}

// One key, one attempt: the first key file found, never the next one.
bool try_publickey(LIBSSH2_SESSION* session, const Settings& settings) {
    const std::string home = platform::home_folder();
    const KeyFiles keys = find_key_files(home, file_exists);
    if (keys.private_key.empty()) {
        std::fputs("\tAuthentication by public key failed!\n", stdout);
        print_reason(looked_for_text(home));
        return false;
    }
    if (settings.verbose > 0) print_detail("Login key", keys.private_key);
    // Without a .pub file the library derives the public key from the private one.
    const char* public_key = keys.public_key.empty() ? nullptr : keys.public_key.c_str();
    const bool ok = libssh2_userauth_publickey_fromfile_ex(
                        session, settings.user.c_str(), length_of(settings.user), public_key,
                        keys.private_key.c_str(), settings.password.c_str()) == 0;
    std::fputs(ok ? "\tAuthentication by public key succeeded.\n"
                  : "\tAuthentication by public key failed!\n",
               stdout);
    if (!ok) print_key_reason(session, keys);
    return ok;
}

// The server's list is shown as sent, except that on a terminal its control
// characters are made visible.
void print_method_list(const char* list) {
    std::fputs("Authentication methods: ", stdout);
    const std::string shown = platform::is_terminal(stdout) ? visible_text(list) : list;
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fputs("\n", stdout);
}

// No list means the server let the user in without authentication, or the
// request itself failed.
bool accepted_without_list(LIBSSH2_SESSION* session) {
    if (libssh2_userauth_authenticated(session)) {
        std::fputs("Authentication methods: \n", stdout);
        return true;
    }
    std::fputs("Could not get the authentication methods.\n", stderr);
    print_session_reason(session);
    return false;
}

void print_login_method(AuthMethod method) {
    switch (method) {
    case AuthMethod::password: print_detail("Login method", "password"); return;
    case AuthMethod::keyboard_interactive:
        print_detail("Login method", "keyboard-interactive");
        return;
    case AuthMethod::publickey: print_detail("Login method", "publickey"); return;
    case AuthMethod::none: return;
    }
}

}  // namespace

int method_flags(std::string_view list) {
    int flags = 0;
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
    if (home.empty() || path.rfind("~/", 0) != 0) return path;
    return home + path.substr(1);
}

KeyFiles find_key_files(const std::string& home,
                        const std::function<bool(const std::string&)>& exists) {
    for (const char* path : private_key_paths) {
        const std::string private_key = expand_home(path, home);
        if (!exists(private_key)) continue;
        const std::string public_key = private_key + ".pub";
        return {private_key, exists(public_key) ? public_key : ""};
    }
    return {};
}

KeyFailure classify_key_failure(int code, std::string_view message, bool public_key_given) {
    // Deriving the public half failed: the private key did not load.
    if (code == LIBSSH2_ERROR_FILE && !public_key_given) return KeyFailure::private_key_unusable;
    if (code == LIBSSH2_ERROR_FILE) return KeyFailure::public_key_unusable;
    // The server accepted the public key, but signing with the private key
    // failed before anything was sent: the library's text for it is fixed.
    if (code == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED && message == "Callback returned error")
        return KeyFailure::private_key_unusable;
    return KeyFailure::other;
}

bool authenticate_user(LIBSSH2_SESSION* session, const Settings& settings) {
    const char* list = libssh2_userauth_list(session, settings.user.c_str(), length_of(settings.user));
    if (!list) return accepted_without_list(session);
    print_method_list(list);
    const AuthMethod method = choose_method(method_flags(list));
    if (settings.verbose > 0) print_login_method(method);
    switch (method) {
    case AuthMethod::password: return try_password(session, settings);
    case AuthMethod::keyboard_interactive: return try_keyboard_interactive(session, settings);
    case AuthMethod::publickey: return try_publickey(session, settings);
    case AuthMethod::none: break;
    }
    std::fputs("No supported authentication methods found!\n", stdout);
    return false;
}
