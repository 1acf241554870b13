#include "streams/server_limits.h"

namespace {

struct Row {
    std::string_view software;  // the identification's software name, before any "/" or "_"
    ServerLimits limits;
};

// Each row with the test that shows it.
constexpr Row rows[] = {
    // ProFTPD's SFTPMaxChannels defaults to 10, and a channel past it closes
    // the connection (test_server_families.py: stock ProFTPD, and
    // SFTPMaxChannels 1 and 2).
    {"mod_sftp", {10, true, "ProFTPD's mod_sftp"}},
};

// "SSH-2.0-mod_sftp/1.1.1 comment" -> "mod_sftp/1.1.1".
std::string_view software_of(std::string_view identification) {
    constexpr std::string_view prefix = "SSH-2.0-";
    if (identification.substr(0, prefix.size()) != prefix) return {};
    identification.remove_prefix(prefix.size());
    return identification.substr(0, identification.find_first_of(" \r\n"));
}

}  // namespace

ServerLimits limits_of(std::string_view identification) {
    const std::string_view software = software_of(identification);
    for (const Row& row : rows) {
        if (software.substr(0, row.software.size()) != row.software) continue;
        const std::string_view rest = software.substr(row.software.size());
        if (rest.empty() || rest.front() == '/' || rest.front() == '_') return row.limits;
    }
    return {};
}
