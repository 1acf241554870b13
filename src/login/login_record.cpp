#include "login/login_record.h"

std::string unrepeatable_login_text(const LoginRecord& record) {
    for (const LoginStep& step : record.steps)
        if (step.method == AuthMethod::keyboard_interactive)
            return "asked at the console (keyboard-interactive), which is not asked again";
    return {};
}
