// Where a download writes: a partial file beside the target that replaces it
// once the copy is complete, or, where that cannot be, the target itself.
#pragma once

#include <cstdint>
#include <string>

#include "cli/settings.h"

struct LocalTarget {
    int fd = -1;
    std::string path;          // the file replaced: a symbolic link's own file
    std::string partial;       // empty when written in place
    unsigned long mode = 0;    // the bits the complete file gets
    std::uint64_t offset = 0;  // bytes an earlier run left, continued after
    bool resumed = false;      // continued after an earlier run's bytes
    bool refused = false;      // a resume that cannot be continued; said why
};

// Opens the file to write into (fd < 0 with errno set when it cannot be
// opened). remote_mode: the bits a new target gets, before the umask.
LocalTarget open_download_target(const Settings& settings, unsigned long remote_mode,
                                 bool size_known, std::uint64_t size);

// After a complete copy, before the close: the partial file gets the
// target's bits. False after saying why.
bool prepare_local_replacement(const LocalTarget& target);
// After the close: the partial file takes the target's place. False after
// saying why; the partial file stays.
bool replace_local_target(const LocalTarget& target);
