// Logs the user in with one method, chosen by a fixed order of preference.
#pragma once

#include <functional>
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

struct KeyFiles {
    std::string private_key;  // empty when none was found
    std::string public_key;   // empty when its .pub file does not exist
};
// The first of ~/.ssh/id_rsa, ~/.ssh/id_ecdsa and ~/.ssh/id_ed25519 that
// exists, and its .pub file when that exists too.
KeyFiles find_key_files(const std::string& home,
                        const std::function<bool(const std::string&)>& exists);

enum class KeyFailure { private_key_unusable, public_key_unusable, other };
// What a failed key login's last library error means: a key file that could
// not be used locally (unreadable, not a key, or a wrong passphrase), or
// anything else, such as the server refusing the key.
KeyFailure classify_key_failure(int code, std::string_view message, bool public_key_given);

bool authenticate_user(LIBSSH2_SESSION* session, const Settings& settings);
