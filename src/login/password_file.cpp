#include "login/password_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "login/private_file.h"
#include "messages/visible_text.h"
#include "platform/home_path.h"
#include "platform/platform.h"

namespace {

// Far more than any password; a larger file is not one.
constexpr std::size_t longest_password_file = std::size_t{64} * 1024;

// What the opened file itself shows: it may have been replaced since it was
// examined by name.
std::string opened_file_problem(int fd) {
    platform::LocalFileInfo info{};
    if (!platform::local_file_info(fd, info))
        return std::string("it cannot be read: ") + std::strerror(errno);
    if (!info.regular) return "it is not a regular file (a device, pipe or socket)";
    std::string shared = shared_file_problem(info.others_have_access, info.mode);
    if (!shared.empty()) return shared;
    if (info.size > longest_password_file) return "it is larger than 64 KiB";
    return {};
}

bool read_whole(int fd, std::string& text) {
    text.assign(longest_password_file, '\0');
    std::size_t got = 0;
    long count = 0;
    while (got < text.size() &&
           (count = platform::read_local(fd, text.data() + got, text.size() - got)) > 0)
        got += static_cast<std::size_t>(count);
    text.resize(got);
    return count >= 0;
}

// The copy read from the file is overwritten before its memory is handed back.
void wipe(std::string& text) {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = '\0';
}

std::string password_from(const std::string& path, std::string& password) {
    std::string problem;
    if (!readable_file(path, problem)) return problem;
    const int fd = platform::open_local_for_reading(path.c_str());
    if (fd < 0) return std::string("it cannot be read: ") + std::strerror(errno);
    problem = opened_file_problem(fd);
    std::string text;
    if (problem.empty() && !read_whole(fd, text))
        problem = std::string("it cannot be read: ") + std::strerror(errno);
    platform::close_local(fd);
    if (problem.empty()) password = first_line(text);
    wipe(text);
    return problem;
}

}  // namespace

std::string first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r' && line.size() < text.size()) line.remove_suffix(1);
    return std::string(line);
}

std::string shared_file_problem(bool others_have_access, unsigned long mode) {
    if (!others_have_access) return {};
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04lo", mode & 0777);
    return std::string("group or others may use it (mode ") + octal +
           "); it must be for its owner only (chmod 600)";
}

bool read_password_file(Settings& settings) {
    if (settings.passfile.empty()) return true;
    settings.passfile = platform::expand_home(settings.passfile, platform::home_folder());
    const std::string problem = password_from(settings.passfile, settings.password);
    if (problem.empty()) {
        settings.password_given = true;
        return true;
    }
    std::fprintf(stderr, "Invalid password file for -passfile: %s: %s\n",
                 visible_text(settings.passfile).c_str(), problem.c_str());
    return false;
}
