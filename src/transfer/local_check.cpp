#include "transfer/local_check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages/exit_status.h"
#include "messages/run_report.h"
#include "messages/visible_text.h"
#include "partials/folder_target.h"
#include "platform/platform.h"

namespace {

// Why an upload's source cannot be read; empty when it can. Only a regular
// file is opened, so that a FIFO does not hold the run.
std::string source_problem(const std::string& path) {
    platform::LocalPathInfo info{};
    if (!platform::local_path_info(path.c_str(), info)) return std::strerror(errno);
    if (!info.exists) return std::strerror(ENOENT);
    if (info.directory) return std::strerror(EISDIR);
    if (!info.regular) return "Not a regular file";
    const int fd = platform::open_local_for_reading(path.c_str());
    if (fd < 0) return std::strerror(errno);
    platform::close_local(fd);
    return {};
}

// Why a download has nowhere to write; empty when it has. An existing file
// is written through a partial file beside it or, where the folder takes no
// new file, in place: either will do. A folder target takes a new file.
std::string target_problem(const std::string& path) {
    platform::LocalPathInfo info{};
    if (!platform::local_path_info(path.c_str(), info)) return std::strerror(errno);
    if (info.directory)
        return platform::may_write_local(path.c_str(), true) ? "" : std::strerror(errno);
    const std::string folder = local_folder_of(path, platform::local_folder_ends);
    if (info.exists) {
        if (platform::may_write_local(path.c_str(), false) ||
            platform::may_write_local(folder.c_str(), true))
            return {};
        return std::strerror(EACCES);
    }
    platform::LocalPathInfo folder_info{};
    if (!platform::local_path_info(folder.c_str(), folder_info)) return std::strerror(errno);
    if (!folder_info.exists) return std::strerror(ENOENT);
    if (!folder_info.directory) return std::strerror(ENOTDIR);
    return platform::may_write_local(folder.c_str(), true) ? "" : std::strerror(errno);
}

}  // namespace

std::string local_folder_of(std::string_view path, std::string_view ends) {
    const std::string_view::size_type last = path.find_last_of(ends);
    if (last == std::string_view::npos) return ".";
    // Where the folder is a root ("/", "C:\") or a drive ("C:"), its
    // separator belongs to it.
    const bool root = last == 0 || path[last] == ':' || path[last - 1] == ':';
    return std::string(path.substr(0, root ? last + 1 : last));
}

bool check_local_file(const Settings& settings) {
    if (refused_folder_name(settings)) return false;
    const std::string problem = settings.action == "put" ? source_problem(settings.localfile)
                                                         : target_problem(settings.localfile);
    if (problem.empty()) return true;
    std::fprintf(stderr, "Unable to open local file %s: %s\n",
                 visible_text(settings.localfile).c_str(), problem.c_str());
    note_failure_detail(settings.localfile + ": " + problem);
    return false;
}

void end_with_local_open_failure(const std::string& path, const char* why) {
    std::fprintf(stderr, "Unable to open local file %s: %s\n", visible_text(path).c_str(), why);
    note_failure_detail(path + ": " + why);
    print_run_report(exit_local_file);
    std::exit(exit_local_file);
}
