/*
 * Strips a leading "~" with all slashes after it, so "~///" becomes "." and "~/a/b" becomes "a/b".
 */
#include "cli/remote_home.h"

std::string remote_home_path(const std::string& path) {
    if (path == "~") return ".";
    if (path.rfind("~/", 0) != 0) return path;
    const std::string::size_type rest = path.find_first_not_of('/', 1);
    return rest == std::string::npos ? "." : path.substr(rest);
}
