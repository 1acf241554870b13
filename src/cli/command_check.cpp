#include "cli/command_check.h"

std::vector<std::string> command_line_problems(const Settings& settings) {
    std::vector<std::string> problems;
    // Compared exactly: "PUT" is neither.
    if (settings.action != "get" && settings.action != "put")
        problems.emplace_back("action must be get or put.");
    return problems;
}
