// The public-key step: the agent's keys, then the key file(s), one at a time.
#pragma once

#include <string>

#include <libssh2.h>

#include "cli/settings.h"
#include "login/login_record.h"

struct StepResult {
    bool ok = false;
    // The server took a signed request but answered with a failure: the key
    // may have been a partial success. Names the key.
    std::string maybe_accepted;
    std::string reason;  // for the failure line, when there was no partial success
    UsedKey key;         // the key accepted, or the one that may have been
};

StepResult try_publickey(LIBSSH2_SESSION* session, const Settings& settings);

// The same key again, on a further connection: the agent's key with this
// blob, or the key file with -p as its passphrase. Nothing is asked, and no
// other key is tried. False when the server did not accept it (it may be a
// partial success) or the key is no longer there.
bool log_in_with_key_again(LIBSSH2_SESSION* session, const Settings& settings,
                           const UsedKey& key);
