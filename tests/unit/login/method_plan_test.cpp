/*
 * Checks how a login method is picked from a server's comma-separated list and how the outcome is
 * worded. Lists become flags through method_flags; first_method then picks the opening method for
 * the user's choice, and next_method picks a later one with the help of a mask of methods already
 * tried. The last test compares whole message texts.
 */
#include <gtest/gtest.h>

#include "login/method_plan.h"

TEST(MethodPlan, FirstMethodIsTheOneAskedForWhenOffered) {
    struct Case {
        const char* list;
        AuthChoice choice;
        AuthMethod method;
    };
    // With automatic, "publickey,password" gives password, not the key that is listed first. An
    // explicit choice is either met or gives none; it is not swapped for another method the server
    // offers.
    const Case cases[] = {
        {"publickey,password", AuthChoice::automatic, AuthMethod::password},
        {"publickey,password", AuthChoice::publickey, AuthMethod::publickey},
        {"publickey,password", AuthChoice::password, AuthMethod::password},
        {"publickey,password", AuthChoice::keyboard_interactive, AuthMethod::none},
        {"publickey,keyboard-interactive", AuthChoice::keyboard_interactive,
         AuthMethod::keyboard_interactive},
        {"password", AuthChoice::publickey, AuthMethod::none},
        {"hostbased", AuthChoice::automatic, AuthMethod::none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(first_method(method_flags(c.list), c.choice), c.method) << c.list;
}

TEST(MethodPlan, NextMethodSkipsWhatWasTried) {
    struct Case {
        const char* remaining;
        // A mask of method_ bits joined with |, so several methods can be ruled out at once.
        int tried;
        AuthMethod method;
    };
    const Case cases[] = {
        {"publickey", method_password, AuthMethod::publickey},
        {"password", method_publickey, AuthMethod::password},
        {"keyboard-interactive", method_publickey, AuthMethod::keyboard_interactive},
        {"password,keyboard-interactive", method_publickey, AuthMethod::password},
        // Each method at most once, even when the server asks for it again.
        {"publickey", method_publickey, AuthMethod::none},
        {"publickey,password", method_publickey | method_password, AuthMethod::none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_method(method_flags(c.remaining), c.tried), c.method) << c.remaining;
}

TEST(MethodPlan, Texts) {
    EXPECT_EQ(partial_success_text("the password", "publickey"),
              "the password was accepted; the server also requires publickey");
    EXPECT_EQ(partial_success_text("the key", "password,keyboard-interactive"),
              "the key was accepted; the server also requires password or keyboard-interactive");
    EXPECT_EQ(not_offered_text(AuthChoice::keyboard_interactive, "publickey,password"),
              "-auth:keyboard-interactive asks for a method the server does not offer; it "
              "offers publickey,password");
    // The mask carries no order, so the names come out in the function's own: publickey | password
    // reads "password, publickey".
    EXPECT_EQ(nothing_left_text(method_publickey | method_password),
              "nothing left to try; tried password, publickey");
    EXPECT_STREQ(method_name(AuthMethod::keyboard_interactive), "keyboard-interactive");
}
