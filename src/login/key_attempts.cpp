#include "login/key_attempts.h"

namespace {

std::string outcome(const KeyAttempt& key) {
    return key.problem.empty() ? key_description(key) + ": refused" : key.problem;
}

}  // namespace

std::string key_description(const KeyAttempt& key) {
    std::string details = key.type;
    if (!key.fingerprint.empty()) details += (details.empty() ? "" : " ") + key.fingerprint;
    return details.empty() ? key.name : key.name + " (" + details + ")";
}

std::string key_login_reason(const std::vector<KeyAttempt>& tried, std::string_view stopped) {
    if (tried.size() == 1 && stopped.empty()) {
        const KeyAttempt& key = tried.front();
        return key.problem.empty() ? "the server refused " + key_description(key) : key.problem;
    }
    std::string text = stopped.empty() ? "no key was accepted" : std::string(stopped);
    if (tried.empty()) return text;
    text += "; tried ";
    for (std::size_t i = 0; i < tried.size(); ++i) {
        if (i > 0) text += ", ";
        text += outcome(tried[i]);
    }
    return text;
}
