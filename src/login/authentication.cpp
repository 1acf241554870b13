#include "login/authentication.h"

#include <cstdio>

#include "login/kbdint_responder.h"
#include "login/private_file.h"
#include "login/publickey_login.h"
#include "messages/connection_watch.h"
#include "messages/failure_reason.h"
#include "messages/progress_lines.h"
#include "messages/verbose.h"
#include "messages/visible_text.h"
#include "platform/home_path.h"
#include "platform/platform.h"
#include "session/answer_limit.h"

namespace {

// OpenSSH's default identities, in its order, among the key types the
// library signs with.
const char* const private_key_paths[] = {"~/.ssh/id_rsa", "~/.ssh/id_ecdsa", "~/.ssh/id_ed25519"};

unsigned int length_of(const std::string& text) { return static_cast<unsigned int>(text.size()); }

// A method's outcome, its failure lines kept until it is known that the
// failure was not a partial success.
struct MethodOutcome {
    StepResult step;
    const char* failure_line;
    std::FILE* failure_stream;
};

// The library reports a partial success as a plain failure; only asking the
// server again tells them apart.
bool may_be_partial(LIBSSH2_SESSION* session) {
    const int code = libssh2_session_last_errno(session);
    return !server_closed_connection() && (code == LIBSSH2_ERROR_AUTHENTICATION_FAILED ||
                                           code == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED);
}

MethodOutcome try_password(LIBSSH2_SESSION* session, const Settings& settings) {
    MethodOutcome outcome{{}, "Authentication by settings.password.c_str() failed.\n", stderr};
    outcome.step.ok = libssh2_userauth_password_ex(session, settings.user.c_str(),
                                                   length_of(settings.user),
                                                   settings.password.c_str(),
                                                   length_of(settings.password), nullptr) == 0;
    if (outcome.step.ok) return outcome;
    outcome.step.reason = session_reason_text(session);
    if (may_be_partial(session)) outcome.step.maybe_accepted = "the password";
    return outcome;
}

MethodOutcome try_keyboard_interactive(LIBSSH2_SESSION* session, const Settings& settings) {
    MethodOutcome outcome{{}, "\tAuthentication by keyboard-interactive failed!\n", stdout};
    outcome.step.ok = keyboard_interactive_with_typing_excluded(session, settings.user.c_str(),
                                                               length_of(settings.user),
                                                               kbdint_responder) == 0;
    if (outcome.step.ok) {
        progress_line(stdout, "\tAuthentication by keyboard-interactive succeeded.\n");
        return outcome;
    }
    outcome.step.reason = session_reason_text(session);
    if (may_be_partial(session)) outcome.step.maybe_accepted = "the keyboard-interactive answers";
    return outcome;
}

MethodOutcome try_key(LIBSSH2_SESSION* session, const Settings& settings) {
    MethodOutcome outcome{try_publickey(session, settings),
                          "\tAuthentication by public key failed!\n", stdout};
    if (outcome.step.ok) progress_line(stdout, "\tAuthentication by public key succeeded.\n");
    return outcome;
}

MethodOutcome try_method(AuthMethod method, LIBSSH2_SESSION* session, const Settings& settings) {
    if (settings.verbose > 0) print_detail("Login method", method_name(method));
    switch (method) {
    case AuthMethod::password:
        set_connection_stage("while waiting for the answer to the password");
        return try_password(session, settings);
    case AuthMethod::keyboard_interactive:
        set_connection_stage("during the keyboard-interactive login");
        return try_keyboard_interactive(session, settings);
    case AuthMethod::publickey:
    case AuthMethod::none: break;
    }
    set_connection_stage("during the public key login");
    return try_key(session, settings);
}

void report_failure(const MethodOutcome& outcome) {
    std::fputs(outcome.failure_line, outcome.failure_stream);
    print_reason(outcome.step.reason);
}

std::string shown_list(const std::string& list) {
    return platform::is_terminal(stdout) ? visible_text(list) : list;
}

// The server's list is shown as sent, except that on a terminal its control
// characters are made visible.
void print_method_list(const char* list) {
    if (!progress_shown()) return;
    std::fputs("Authentication methods: ", stdout);
    const std::string shown = shown_list(list);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fputs("\n", stdout);
}

// No list means the server let the user in without authentication, or the
// request itself failed.
bool accepted_without_list(LIBSSH2_SESSION* session) {
    if (libssh2_userauth_authenticated(session)) {
        progress_line(stdout, "Authentication methods: \n");
        return true;
    }
    std::fputs("Could not get the authentication methods.\n", stderr);
    print_session_reason(session);
    return false;
}

// Without -p or -passfile no password is ever sent: the password method is
// left out. Keyboard-interactive asks at the console, as always.
int usable_methods(const std::string& methods, const Settings& settings) {
    const int offered = method_flags(methods);
    return settings.password_given ? offered : offered & ~method_password;
}

// Whether only a password is missing to go on.
bool needs_missing_password(const std::string& methods, const Settings& settings, int tried) {
    return !settings.password_given && (method_flags(methods) & ~tried) == method_password;
}

void report_no_password(const std::string& reason) {
    std::fputs("Not logged in: no password was given (-p or -passfile)\n", stderr);
    print_reason(reason);
}

// Methods follow one another only after a partial success, each at most once.
// Each accepted step goes into `record`, a possible partial success too.
bool login_steps(LIBSSH2_SESSION* session, const Settings& settings, std::string methods,
                 AuthMethod method, LoginRecord& record) {
    int tried = 0;
    for (;;) {
        tried |= method_flag(method);
        const MethodOutcome outcome = try_method(method, session, settings);
        if (outcome.step.ok || !outcome.step.maybe_accepted.empty())
            record.steps.push_back({method, outcome.step.key});
        if (outcome.step.ok) return true;
        if (outcome.step.maybe_accepted.empty()) {
            report_failure(outcome);
            return false;
        }
        // Copied at once: the library reuses the list's memory on the next request.
        const char* again = libssh2_userauth_list(session, settings.user.c_str(),
                                                  length_of(settings.user));
        if (!again && libssh2_userauth_authenticated(session)) return true;
        if (!again || methods == again) {
            report_failure(outcome);
            return false;
        }
        methods = again;
        progress_printf(
            stdout, "Partial success: %s\n",
            shown_list(partial_success_text(outcome.step.maybe_accepted, methods)).c_str());
        method = next_method(usable_methods(methods, settings), tried);
        if (method == AuthMethod::none && needs_missing_password(methods, settings, tried)) {
            report_no_password("the server also requires " + methods);
            return false;
        }
        if (method == AuthMethod::none) {
            std::fputs("No supported authentication methods left!\n", stdout);
            print_reason(nothing_left_text(tried));
            return false;
        }
    }
}

}  // namespace

std::vector<KeyFiles> find_key_files(const std::string& home,
                                     const std::function<bool(const std::string&)>& exists) {
    std::vector<KeyFiles> found;
    for (const char* path : private_key_paths) {
        const std::string private_key = platform::expand_home(path, home);
        if (!exists(private_key)) continue;
        const std::string public_key = private_key + ".pub";
        found.push_back({private_key, exists(public_key) ? public_key : ""});
    }
    return found;
}

KeyFailure classify_key_failure(int code, std::string_view message, bool public_key_given) {
    // Deriving the public half failed: the private key did not load.
    if (code == LIBSSH2_ERROR_FILE && !public_key_given) return KeyFailure::private_key_unusable;
    if (code == LIBSSH2_ERROR_FILE) return KeyFailure::public_key_unusable;
    // The server accepted the public key, but signing with the private key
    // failed before anything was sent: the library's text for it is fixed.
    if (code == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED && message == "Callback returned error")
        return KeyFailure::private_key_unusable;
    if (code == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED &&
        message.rfind("Invalid signature for supplied public key", 0) == 0)
        return KeyFailure::refused_after_signature;
    return KeyFailure::other;
}

bool prepare_identity_file(Settings& settings) {
    if (settings.identity.empty()) return true;
    settings.identity = platform::expand_home(settings.identity, platform::home_folder());
    std::string problem;
    if (readable_file(settings.identity, problem)) return true;
    std::fprintf(stderr, "Invalid key file for -i: %s: %s\n",
                 visible_text(settings.identity).c_str(), problem.c_str());
    return false;
}

bool authenticate_user(LIBSSH2_SESSION* session, const Settings& settings, LoginRecord& record) {
    set_connection_stage("while asking for the login methods");
    const char* list = libssh2_userauth_list(session, settings.user.c_str(), length_of(settings.user));
    if (!list) return accepted_without_list(session);
    print_method_list(list);
    const std::string methods = list;
    const AuthMethod method = first_method(method_flags(methods), settings.auth);
    if (method != AuthMethod::none) return login_steps(session, settings, methods, method, record);
    // Only a password or typed answers would do: say what is missing.
    if (!settings.password_given && first_method(method_flags(methods), AuthChoice::automatic) !=
                                        AuthMethod::none) {
        report_no_password("the server offers only " + methods);
        return false;
    }
    if (settings.auth != AuthChoice::automatic) {
        std::fputs("The login method asked for is not offered.\n", stderr);
        print_reason(not_offered_text(settings.auth, methods));
        return false;
    }
    std::fputs("No supported authentication methods found!\n", stdout);
    return false;
}
