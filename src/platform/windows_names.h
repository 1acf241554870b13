// Which names Windows cannot hold as a file's own name inside a folder: it
// drops trailing dots and spaces (so "report." opens "report"), it takes
// device names (NUL, CON, aux.txt) for the device, and it refuses a few
// characters. Pure, so that the rule is tested on every system.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Empty when Windows would create a file of exactly this name; else why not,
// in words that follow "NAME: ".
std::string windows_name_problem(std::string_view name);

}  // namespace platform
