// Which login method comes first and which one follows a partial success.
#pragma once

#include <string>
#include <string_view>

#include "cli/settings.h"

enum MethodFlag : int {
    method_password = 1,
    method_keyboard_interactive = 2,
    method_publickey = 4,
};

enum class AuthMethod { password, keyboard_interactive, publickey, none };

// Flags for the methods named anywhere in the server's comma-separated list.
int method_flags(std::string_view list);
// Password, then keyboard-interactive, then public key, whatever the list's order.
AuthMethod choose_method(int flags);

int method_flag(AuthMethod method);
// The method's name as the server lists it.
const char* method_name(AuthMethod method);
// By the fixed order, or the one method asked for when the server offers it
// (none when it does not).
AuthMethod first_method(int offered, AuthChoice choice);
// After a partial success: by the fixed order among the methods the server
// still lists, each method at most once.
AuthMethod next_method(int offered, int tried);

// "the password was accepted; the server also requires publickey" (the
// remaining methods joined by "or"); accepted names what was accepted.
std::string partial_success_text(std::string_view accepted, std::string_view remaining);
// The reason when the server still requires only methods already tried.
std::string nothing_left_text(int tried);
// Why a method asked for with -auth is not tried.
std::string not_offered_text(AuthChoice choice, std::string_view offered);
