#include "platform/home_path.h"

#include "platform/platform.h"

namespace platform {

std::string expand_home(const std::string& path, const std::string& home) {
    if (home.empty() || path.empty() || path[0] != '~') return path;
    if (path.size() == 1) return home;
    if (path[1] == ':' || local_folder_ends.find(path[1]) == std::string_view::npos) return path;
    return in_home(home, std::string_view(path).substr(2));
}

}  // namespace platform
