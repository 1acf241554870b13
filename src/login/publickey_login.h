// The public-key step: the agent's keys, then the key file(s), one at a time.
#pragma once

#include <string>

#include <libssh2.h>

#include "cli/settings.h"

struct StepResult {
    bool ok = false;
    // The server took a signed request but answered with a failure: the key
    // may have been a partial success. Names the key.
    std::string maybe_accepted;
    std::string reason;  // for the failure line, when there was no partial success
};

StepResult try_publickey(LIBSSH2_SESSION* session, const Settings& settings);
