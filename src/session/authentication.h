// Logs the user in with one method, chosen by a fixed order of preference.
#pragma once

#include <string>
#include <string_view>

#include <libssh2.h>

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
// "~/rest" as home + "/rest"; anything else, or no home, unchanged.
std::string expand_home(const std::string& path, const std::string& home);

bool authenticate_user(LIBSSH2_SESSION* session, const Settings& settings);
