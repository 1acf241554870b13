#include "login/publickey_login.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "login/authentication.h"
#include "login/key_attempts.h"
#include "login/key_blob.h"
#include "messages/failure_reason.h"
#include "messages/fingerprint.h"
#include "messages/verbose.h"
#include "messages/visible_text.h"
#include "platform/home_path.h"
#include "platform/platform.h"

namespace {

// Only a regular file is a key file: a FIFO or a device in its place would
// block or never end when read.
bool file_exists(const std::string& path) {
    platform::LocalPathInfo info;
    return platform::local_path_info(path.c_str(), info) && info.regular;
}

// Key files are small; a larger file is no key and is not read whole. Empty
// when it cannot be read.
std::string read_small_file(const std::string& path) {
    constexpr std::size_t limit = std::size_t{64} * 1024;
    std::string text;
    return platform::read_small_local_file(path, limit, text) ? text : std::string();
}

void describe_blob(KeyAttempt& key, const std::string& blob) {
    if (blob.empty()) return;
    key.type = visible_text(blob_algorithm(blob));
    key.fingerprint = sha256_fingerprint(blob);
}

KeyAttempt file_key(const KeyFiles& files) {
    KeyAttempt key{"the key file " + files.private_key, "", "", ""};
    describe_blob(key, files.public_key.empty()
                           ? public_blob_from_openssh_private_key(read_small_file(files.private_key))
                           : public_blob_from_pub_file(read_small_file(files.public_key)));
    return key;
}

std::vector<KeyFiles> key_file_candidates(const Settings& settings, const std::string& home) {
    if (settings.identity.empty()) return find_key_files(home, file_exists);
    const std::string public_key = settings.identity + ".pub";
    return {{settings.identity, file_exists(public_key) ? public_key : ""}};
}

std::string looked_for_text(const std::string& home) {
    const char* const names[] = {"id_rsa", "id_ecdsa", "id_ed25519"};
    std::string text = "no key file found: looked for ";
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (i > 0) text += i + 1 < std::size(names) ? ", " : " and ";
        text += platform::expand_home(std::string("~/.ssh/") + names[i], home);
    }
    return text;
}

std::string agent_blob(const libssh2_agent_publickey* identity) {
    return std::string(reinterpret_cast<const char*>(identity->blob), identity->blob_len);
}

// The files are read here rather than by the library, which opens them with
// the C runtime's narrow functions: on Windows those take names in the ANSI
// code page, not UTF-8. Without a .pub file the library derives the public
// key from the private one.
bool login_with_file(LIBSSH2_SESSION* session, const Settings& settings, const UsedKey& key) {
    const std::string private_key = read_small_file(key.private_key);
    const std::string public_key =
        key.public_key.empty() ? std::string() : read_small_file(key.public_key);
    return libssh2_userauth_publickey_frommemory(
               session, settings.user.c_str(), settings.user.size(), public_key.data(),
               public_key.size(), private_key.data(), private_key.size(),
               settings.password.c_str()) == 0;
}

void skip_agent(const std::string& why) {
    std::fprintf(stderr, "Skipped: the ssh-agent %s\n", visible_text(why).c_str());
}

// The agent's connection and its list of keys, released together. No agent
// to connect to is no agent, as for OpenSSH; one that does not answer within
// the session's limit, hangs up or sends what cannot be an answer is skipped
// with one line (the library bounds its answers).
class Agent {
public:
    explicit Agent(LIBSSH2_SESSION* session) : agent_(libssh2_agent_init(session)) {
        if (!agent_ || libssh2_agent_connect(agent_) != 0) return;
        connected_ = true;
        if (libssh2_agent_list_identities(agent_) == 0) {
            listed_ = true;
            return;
        }
        char* message = nullptr;
        libssh2_session_last_error(session, &message, nullptr, 0);
        skip_agent(std::string("gave no list of keys: ") + (message ? message : "no answer"));
    }
    ~Agent() {
        if (!agent_) return;
        if (connected_) libssh2_agent_disconnect(agent_);
        libssh2_agent_free(agent_);
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // The keys in the agent's order; none when no agent is reachable.
    std::vector<libssh2_agent_publickey*> keys() const {
        std::vector<libssh2_agent_publickey*> found;
        libssh2_agent_publickey* key = nullptr;
        while (listed_ && libssh2_agent_get_identity(agent_, &key, key) == 0)
            found.push_back(key);
        return found;
    }
    LIBSSH2_AGENT* handle() const { return agent_; }

private:
    LIBSSH2_AGENT* agent_;
    bool connected_ = false;
    bool listed_ = false;
};

// How one key's attempt ended, for the loop over all of them.
enum class Next { accepted, next_key, agent_failed, maybe_partial, stop };

class KeyStep {
public:
    KeyStep(LIBSSH2_SESSION* session, const Settings& settings)
        : session_(session), settings_(settings) {}

    Next agent_key(const Agent& agent, libssh2_agent_publickey* identity) {
        KeyAttempt key{"the agent's key " + visible_text(identity->comment ? identity->comment
                                                                          : ""),
                       "", "", ""};
        describe_blob(key, agent_blob(identity));
        used_ = UsedKey{true, agent_blob(identity), "", ""};
        if (libssh2_agent_userauth(agent.handle(), settings_.user.c_str(), identity) == 0)
            return accepted(key_description(key));
        const Next next =
            after_failure(key, "", "the agent could not sign with " + key_description(key));
        // An agent that failed to sign may no longer be answering at all:
        // its other keys are not tried, the key files are.
        if (next != Next::next_key || tried_.back().problem.empty()) return next;
        skip_agent("could not sign with " + key_description(key));
        return Next::agent_failed;
    }

    Next file(const KeyFiles& files, bool last) {
        KeyAttempt key = file_key(files);
        used_ = UsedKey{false, "", files.private_key, files.public_key};
        if (login_with_file(session_, settings_, used_)) return accepted(files.private_key);
        const Next next = after_failure(key, files.public_key,
                                        "the key file " + files.private_key +
                                            " could not be read or its passphrase is wrong");
        if (!tried_.back().problem.empty() && !last)
            std::fprintf(stderr, "Skipped: %s\n", visible_text(tried_.back().problem).c_str());
        return next;
    }

    StepResult success() const { return {true, "", "", used_}; }

    StepResult failure(const std::string& home) const {
        StepResult result;
        result.maybe_accepted = maybe_accepted_;
        result.key = partial_key_;
        result.reason = tried_.empty() ? looked_for_text(home) : key_login_reason(tried_, stopped_);
        return result;
    }

private:
    Next accepted(const std::string& key) const {
        if (settings_.verbose > 0) print_detail("Login key", key);
        return Next::accepted;
    }

    // public_key_file: the .pub file given to the library, if any.
    Next after_failure(KeyAttempt key, const std::string& public_key_file,
                       const std::string& unusable) {
        char* message = nullptr;
        const int code = libssh2_session_last_error(session_, &message, nullptr, 0);
        const std::string library_text = message ? message : "";
        switch (classify_key_failure(code, library_text, !public_key_file.empty())) {
        case KeyFailure::private_key_unusable: key.problem = unusable; break;
        case KeyFailure::public_key_unusable:
            key.problem = "the public key file " + public_key_file + " could not be used: " +
                          library_text;
            break;
        case KeyFailure::refused_after_signature:
            maybe_accepted_ = key_description(key);
            partial_key_ = used_;
            tried_.push_back(key);
            return Next::maybe_partial;
        case KeyFailure::other: break;
        }
        tried_.push_back(key);
        if (code == LIBSSH2_ERROR_AUTHENTICATION_FAILED || !key.problem.empty())
            return Next::next_key;
        // The connection is gone, or the server allows no more attempts.
        stopped_ = (server_closed_connection() ? "no more attempts: " : "") +
                   session_reason_text(session_);
        return Next::stop;
    }

    LIBSSH2_SESSION* session_;
    const Settings& settings_;
    std::vector<KeyAttempt> tried_;
    UsedKey used_;         // the key being tried
    UsedKey partial_key_;  // the one that may have been a partial success
    std::string maybe_accepted_;
    std::string stopped_;
};

}  // namespace

StepResult try_publickey(LIBSSH2_SESSION* session, const Settings& settings) {
    const std::string home = platform::home_folder();
    KeyStep step(session, settings);
    const Agent agent(session);
    for (libssh2_agent_publickey* identity : agent.keys()) {
        const Next next = step.agent_key(agent, identity);
        if (next == Next::accepted) return step.success();
        if (next == Next::agent_failed) break;
        if (next != Next::next_key) return step.failure(home);
    }
    const std::vector<KeyFiles> files = key_file_candidates(settings, home);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Next next = step.file(files[i], i + 1 == files.size());
        if (next == Next::accepted) return step.success();
        if (next != Next::next_key) return step.failure(home);
    }
    return step.failure(home);
}

bool log_in_with_key_again(LIBSSH2_SESSION* session, const Settings& settings,
                           const UsedKey& key) {
    if (!key.from_agent) return login_with_file(session, settings, key);
    const Agent agent(session);
    const std::vector<libssh2_agent_publickey*> keys = agent.keys();
    const auto same = std::find_if(keys.begin(), keys.end(), [&key](const auto* identity) {
        return agent_blob(identity) == key.agent_blob;
    });
    return same != keys.end() &&
           libssh2_agent_userauth(agent.handle(), settings.user.c_str(), *same) == 0;
}
