// A local path that starts at the home folder, as a shell would read it.
#pragma once

#include <string>

namespace platform {

// "~" as home, "~/rest" (also "~\rest" where a backslash ends a folder) as
// rest under home; anything else ("~user/x", "a/~"), or no home known,
// unchanged.
std::string expand_home(const std::string& path, const std::string& home);

}  // namespace platform
