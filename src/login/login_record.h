// How the first connection's login got in, kept so that a further connection
// to the same server can log in the same way without asking anything.
#pragma once

#include <string>
#include <vector>

#include "login/method_plan.h"

// The key a public-key step got in with: one of the agent's, or a key file.
struct UsedKey {
    bool from_agent = false;
    std::string agent_blob;   // the agent key's public blob
    std::string private_key;  // the key file
    std::string public_key;   // its .pub file; empty when none was used
};

struct LoginStep {
    AuthMethod method;
    UsedKey key;  // for a public-key step
};

struct LoginRecord {
    // In the order they were accepted: one, or more after partial successes.
    // None when the server let the user in without a login.
    std::vector<LoginStep> steps;
};

// Why the login cannot be repeated without the console, in words that follow
// "the login"; empty when every step can be done again unasked.
std::string unrepeatable_login_text(const LoginRecord& record);
