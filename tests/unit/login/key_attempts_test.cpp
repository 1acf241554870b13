#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "login/key_attempts.h"

TEST(KeyAttempts, ReasonNamesEachKeyTried) {
    const KeyAttempt agent{"the agent's key me@box", "ssh-ed25519", "SHA256:aaa", ""};
    const KeyAttempt rsa{"the key file /h/.ssh/id_rsa", "ssh-rsa", "SHA256:bbb", ""};
    const KeyAttempt unknown{"the key file /h/k", "", "", ""};
    const KeyAttempt locked{"the key file /h/.ssh/id_ecdsa", "", "",
                            "the key file /h/.ssh/id_ecdsa could not be read or its "
                            "passphrase is wrong"};
    struct Case {
        std::vector<KeyAttempt> tried;
        const char* stopped;
        const char* reason;
    };
    const Case cases[] = {
        {{rsa}, "", "the server refused the key file /h/.ssh/id_rsa (ssh-rsa SHA256:bbb)"},
        {{unknown}, "", "the server refused the key file /h/k"},
        {{locked}, "", "the key file /h/.ssh/id_ecdsa could not be read or its passphrase is wrong"},
        {{agent, locked, rsa},
         "",
         "no key was accepted; tried the agent's key me@box (ssh-ed25519 SHA256:aaa): refused, "
         "the key file /h/.ssh/id_ecdsa could not be read or its passphrase is wrong, "
         "the key file /h/.ssh/id_rsa (ssh-rsa SHA256:bbb): refused"},
        {{agent},
         "no more attempts: the server closed the connection: Too many authentication failures",
         "no more attempts: the server closed the connection: Too many authentication failures; "
         "tried the agent's key me@box (ssh-ed25519 SHA256:aaa): refused"},
    };
    for (const Case& c : cases) EXPECT_EQ(key_login_reason(c.tried, c.stopped), c.reason);
}
