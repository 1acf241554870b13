#include "partials/folder_target.h"

#include <cstdio>

#include "messages/run_report.h"
#include "messages/visible_text.h"
#include "platform/platform.h"

namespace {

bool local_folder(const std::string& path) {
    platform::LocalPathInfo info{};
    return platform::local_path_info(path.c_str(), info) && info.directory;
}

// STAT, not LSTAT: a link to a folder is a folder here, as for sftp.
bool remote_folder(LIBSSH2_SFTP* sftp, const std::string& path) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    return libssh2_sftp_stat_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                                LIBSSH2_SFTP_STAT, &attributes) == 0 &&
           (attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
           LIBSSH2_SFTP_S_ISDIR(attributes.permissions);
}

}  // namespace

std::string source_name(std::string_view path, std::string_view ends) {
    const std::string_view::size_type last = path.find_last_of(ends);
    const std::string_view name = last == std::string_view::npos ? path : path.substr(last + 1);
    if (name == "." || name == "..") return {};
    return std::string(name);
}

std::string inside_folder(std::string_view folder, std::string_view name, std::string_view ends) {
    std::string path(folder);
    if (!path.empty() && ends.find(path.back()) == std::string_view::npos) path += '/';
    return path + std::string(name);
}

bool refused_folder_name(const Settings& settings) {
    const std::string name = source_name(settings.remotepath, "/");
    if (settings.action != "get" || name.empty() || !local_folder(settings.localfile)) return false;
    // A remote name holding a local separator (a backslash, for Windows)
    // would reach past the folder.
    const std::string why = name.find_first_of(platform::local_folder_ends) != std::string::npos
                                ? "it holds a folder separator"
                                : platform::local_name_problem(name);
    if (why.empty()) return false;
    std::fprintf(stderr, "Not copying \"%s\" into %s: %s\n", visible_text(name).c_str(),
                 visible_text(settings.localfile).c_str(), why.c_str());
    note_failure_detail("not copying \"" + name + "\" into " + settings.localfile + ": " + why);
    return true;
}

std::optional<Settings> with_folder_target(LIBSSH2_SFTP* sftp, const Settings& settings) {
    if (refused_folder_name(settings)) return std::nullopt;
    Settings resolved = settings;
    if (settings.action == "get") {
        const std::string name = source_name(settings.remotepath, "/");
        if (!name.empty() && local_folder(settings.localfile))
            resolved.localfile = inside_folder(settings.localfile, name, platform::local_folder_ends);
    } else {
        const std::string name = source_name(settings.localfile, platform::local_folder_ends);
        if (!name.empty() && remote_folder(sftp, settings.remotepath))
            resolved.remotepath = inside_folder(settings.remotepath, name, "/");
    }
    return resolved;
}
