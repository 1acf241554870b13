// Logs the user in: the first method by a fixed order of preference or the
// one asked for, then, after a partial success, the methods still required.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <libssh2.h>

#include "cli/settings.h"
#include "login/login_record.h"
#include "login/method_plan.h"

struct KeyFiles {
    std::string private_key;  // empty when none was found
    std::string public_key;   // empty when its .pub file does not exist
};
// Each of ~/.ssh/id_rsa, ~/.ssh/id_ecdsa and ~/.ssh/id_ed25519 that exists,
// in that order (OpenSSH's), with its .pub file when that exists too.
std::vector<KeyFiles> find_key_files(const std::string& home,
                        const std::function<bool(const std::string&)>& exists);

enum class KeyFailure {
    private_key_unusable,
    public_key_unusable,
    refused_after_signature,
    other
};
// What a failed key login's last library error means: a key file that could
// not be used locally (unreadable, not a key, or a wrong passphrase); a key
// whose signed request the server answered with a failure, which is how a
// partial success looks; or anything else, such as the server refusing the key.
KeyFailure classify_key_failure(int code, std::string_view message, bool public_key_given);

// Expands a leading "~/" of the -i file and checks that it can be read,
// before anything is sent; false after one line saying what is wrong.
bool prepare_identity_file(Settings& settings);

// How it got in goes into `record`, for further connections.
bool authenticate_user(LIBSSH2_SESSION* session, const Settings& settings, LoginRecord& record);
