#include "login/method_plan.h"

namespace {

AuthMethod method_of(AuthChoice choice) {
    switch (choice) {
    case AuthChoice::password: return AuthMethod::password;
    case AuthChoice::keyboard_interactive: return AuthMethod::keyboard_interactive;
    case AuthChoice::publickey: return AuthMethod::publickey;
    case AuthChoice::automatic: break;
    }
    return AuthMethod::none;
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

int method_flag(AuthMethod method) {
    switch (method) {
    case AuthMethod::password: return method_password;
    case AuthMethod::keyboard_interactive: return method_keyboard_interactive;
    case AuthMethod::publickey: return method_publickey;
    case AuthMethod::none: break;
    }
    return 0;
}

const char* method_name(AuthMethod method) {
    switch (method) {
    case AuthMethod::password: return "password";
    case AuthMethod::keyboard_interactive: return "keyboard-interactive";
    case AuthMethod::publickey: return "publickey";
    case AuthMethod::none: break;
    }
    return "none";
}

AuthMethod first_method(int offered, AuthChoice choice) {
    if (choice == AuthChoice::automatic) return choose_method(offered);
    const AuthMethod wanted = method_of(choice);
    return (offered & method_flag(wanted)) != 0 ? wanted : AuthMethod::none;
}

AuthMethod next_method(int offered, int tried) { return choose_method(offered & ~tried); }

std::string partial_success_text(std::string_view accepted, std::string_view remaining) {
    std::string text = std::string(accepted) + " was accepted; the server also requires ";
    for (char c : remaining) {
        if (c == ',')
            text += " or ";
        else
            text += c;
    }
    return text;
}

std::string nothing_left_text(int tried) {
    std::string text = "nothing left to try; tried";
    const char* separator = " ";
    for (AuthMethod method :
         {AuthMethod::password, AuthMethod::keyboard_interactive, AuthMethod::publickey}) {
        if (!(tried & method_flag(method))) continue;
        text.append(separator).append(method_name(method));
        separator = ", ";
    }
    return text;
}

std::string not_offered_text(AuthChoice choice, std::string_view offered) {
    return "-auth:" + std::string(method_name(method_of(choice))) +
           " asks for a method the server does not offer; it offers " +
           (offered.empty() ? std::string("nothing") : std::string(offered));
}
