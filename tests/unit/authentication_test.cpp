/*
 * Checks how a server's list of login methods leads to one choice and how a leading tilde in a key
 * path is replaced. Both tests call plain functions with literal text, so they need neither a
 * server nor a home folder.
 */
#include <gtest/gtest.h>

#include "session/authentication.h"

TEST(Authentication, MethodChoiceFollowsFixedPreference) {
    struct Case {
        const char* list;
        AuthMethod method;
    };
    const Case cases[] = {
        {"publickey,password", AuthMethod::password},
        {"password,keyboard-interactive,publickey", AuthMethod::password},
        {"publickey,keyboard-interactive", AuthMethod::keyboard_interactive},
        {"keyboard-interactive", AuthMethod::keyboard_interactive},
        {"publickey", AuthMethod::publickey},
        {"hostbased", AuthMethod::none},
        {"", AuthMethod::none},
        {"gssapi-with-mic,hostbased", AuthMethod::none},
        // Plain substring search, as the server's text is not parsed further.
        {"xpasswordx", AuthMethod::password},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_method(method_flags(c.list)), c.method) << c.list;
}

TEST(Authentication, KeyPathsExpandALeadingTilde) {
    EXPECT_EQ(expand_home("~/.ssh/id_rsa", "/home/tuvik"), "/home/tuvik/.ssh/id_rsa");
    // With no home folder known, the path stays as written.
    EXPECT_EQ(expand_home("~/.ssh/id_rsa.pub", ""), "~/.ssh/id_rsa.pub");
    EXPECT_EQ(expand_home("/abs/key", "/home/tuvik"), "/abs/key");
    // Just a tilde followed by a slash is expanded; another user's home is not looked up.
    EXPECT_EQ(expand_home("~other/key", "/home/tuvik"), "~other/key");
}
