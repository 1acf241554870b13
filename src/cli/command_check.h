// What can be found wrong with a parsed command line without the network, so
// that a mistake ends the run before anything is connected or recorded.
#pragma once

#include <string>
#include <vector>

#include "cli/settings.h"

// One line per problem, naming the option and what is wrong; empty when none.
std::vector<std::string> command_line_problems(const Settings& settings);
