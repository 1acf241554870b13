#include "login/private_file.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

bool readable_file(const std::string& path, std::string& problem) {
    platform::LocalPathInfo info;
    if (!platform::local_path_info(path.c_str(), info)) {
        problem = std::string("it cannot be read: ") + std::strerror(errno);
    } else if (!info.exists) {
        problem = "no such file";
    } else if (info.directory) {
        problem = "it is a folder";
    } else if (!info.regular) {
        problem = "it is not a regular file (a device, pipe or socket)";
    } else {
        const int fd = platform::open_local_for_reading(path.c_str());
        if (fd < 0) problem = "it cannot be read";
        if (fd >= 0) platform::close_local(fd);
    }
    return problem.empty();
}
