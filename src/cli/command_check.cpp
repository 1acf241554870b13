#include "cli/command_check.h"

std::vector<std::string> command_line_problems(const Settings& settings) {
    std::vector<std::string> problems;
    // Compared exactly: "PUT" is neither.
    if (settings.action != "get" && settings.action != "put")
        problems.emplace_back("action must be get or put.");
    // Every further connection logs in again by itself; answers typed at the
    // console are neither asked again nor kept for that.
    if (settings.connections > 1 && settings.auth == AuthChoice::keyboard_interactive)
        problems.emplace_back("Invalid value for -connections: each connection logs in again "
                              "without asking, and -auth:keyboard-interactive asks at the console");
    return problems;
}
