#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "login/authentication.h"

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

TEST(Authentication, KeyFilesAreEveryDefaultKeyFoundInOpenSshOrder) {
    struct Case {
        std::set<std::string> files;
        std::vector<KeyFiles> keys;
    };
    const std::string ssh = "/h/.ssh/";
    const Case cases[] = {
        {{}, {}},
        {{ssh + "id_rsa", ssh + "id_rsa.pub"}, {{ssh + "id_rsa", ssh + "id_rsa.pub"}}},
        {{ssh + "id_ed25519"}, {{ssh + "id_ed25519", ""}}},
        {{ssh + "id_ed25519", ssh + "id_ed25519.pub", ssh + "id_ecdsa"},
         {{ssh + "id_ecdsa", ""}, {ssh + "id_ed25519", ssh + "id_ed25519.pub"}}},
        {{ssh + "id_ed25519", ssh + "id_rsa", ssh + "id_ecdsa"},
         {{ssh + "id_rsa", ""}, {ssh + "id_ecdsa", ""}, {ssh + "id_ed25519", ""}}},
        // A public half alone is no key to log in with.
        {{ssh + "id_rsa.pub", ssh + "id_ecdsa", ssh + "id_ecdsa.pub"},
         {{ssh + "id_ecdsa", ssh + "id_ecdsa.pub"}}},
        {{ssh + "id_dsa", ssh + "id_ed25519_sk", ssh + "id_xmss"}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<KeyFiles> keys =
            find_key_files("/h", [&](const std::string& path) { return c.files.count(path) > 0; });
        ASSERT_EQ(keys.size(), c.keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(keys[i].private_key, c.keys[i].private_key);
            EXPECT_EQ(keys[i].public_key, c.keys[i].public_key);
        }
    }
}

TEST(Authentication, KeyFailuresThatAreTheKeyFileAreToldApart) {
    struct Case {
        int code;
        const char* message;
        bool public_key_given;
        KeyFailure failure;
    };
    const Case cases[] = {
        {LIBSSH2_ERROR_FILE,
         "Unable to extract public key from private key file: Wrong passphrase or "
         "invalid/unrecognized private key file format",
         false, KeyFailure::private_key_unusable},
        {LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED, "Callback returned error", true,
         KeyFailure::private_key_unusable},
        {LIBSSH2_ERROR_FILE, "Invalid public key data", true, KeyFailure::public_key_unusable},
        {LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED, "Username/PublicKey combination invalid", true,
         KeyFailure::other},
        {LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED, "Username/PublicKey combination invalid", false,
         KeyFailure::other},
        {LIBSSH2_ERROR_SOCKET_RECV, "Failed getting banner", false, KeyFailure::other},
        // The signed request failed: a partial success looks like this.
        {LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED,
         "Invalid signature for supplied public key, or bad username/public key combination",
         true, KeyFailure::refused_after_signature},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify_key_failure(c.code, c.message, c.public_key_given), c.failure)
            << c.message;
}
