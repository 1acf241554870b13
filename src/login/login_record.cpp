#include "login/login_record.h"

#include <algorithm>

std::string unrepeatable_login_text(const LoginRecord& record) {
    const bool asked = std::any_of(record.steps.begin(), record.steps.end(), [](const auto& step) {
        return step.method == AuthMethod::keyboard_interactive;
    });
    if (!asked) return {};
    return "asked at the console (keyboard-interactive), which is not asked again";
}
