#include "login/repeat_login.h"

#include "login/publickey_login.h"

namespace {

unsigned int length_of(const std::string& text) { return static_cast<unsigned int>(text.size()); }

bool take_step(LIBSSH2_SESSION* session, const Settings& settings, const LoginStep& step) {
    switch (step.method) {
    case AuthMethod::password:
        return libssh2_userauth_password_ex(session, settings.user.c_str(),
                                            length_of(settings.user), settings.password.c_str(),
                                            length_of(settings.password), nullptr) == 0;
    case AuthMethod::publickey: return log_in_with_key_again(session, settings, step.key);
    case AuthMethod::keyboard_interactive:
    case AuthMethod::none: break;
    }
    return false;
}

std::string library_text(LIBSSH2_SESSION* session) {
    char* message = nullptr;
    libssh2_session_last_error(session, &message, nullptr, 0);
    return message && *message ? message : "refused";
}

}  // namespace

bool log_in_again(LIBSSH2_SESSION* session, const Settings& settings, const LoginRecord& record,
                  std::string& reason) {
    // The list asks with method "none" first, as the first connection did; a
    // server that needs no login lets the user in there.
    const char* list =
        libssh2_userauth_list(session, settings.user.c_str(), length_of(settings.user));
    if (libssh2_userauth_authenticated(session)) return true;
    if (!list) {
        reason = library_text(session);
        return false;
    }
    for (const LoginStep& step : record.steps) {
        // A step before the last is a partial success, which the library
        // reports as a failure; whether the user is in tells.
        const bool taken = take_step(session, settings, step);
        if (libssh2_userauth_authenticated(session)) return true;
        const int code = libssh2_session_last_errno(session);
        if (!taken && code != LIBSSH2_ERROR_AUTHENTICATION_FAILED &&
            code != LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED)
            break;
    }
    reason = library_text(session);
    return false;
}
