// Where a download writes: a partial file of the user's own beside the target
// that replaces it once the copy is complete, or, where that cannot be, the
// target itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/settings.h"
#include "partials/source_identity.h"

struct LocalTarget {
    int fd = -1;
    std::string path;          // the file replaced: a symbolic link's own file
    std::string partial;       // empty when written in place
    std::string record;        // the source's identity beside the partial; empty for none
    unsigned long mode = 0;    // the bits the complete file gets
    std::uint64_t offset = 0;  // bytes an earlier run left, continued after
    bool resumed = false;      // continued after an earlier run's bytes
};

// Opens the file to write into (fd < 0 with errno set when it cannot be
// opened). remote_mode: the bits a new target gets, before the umask;
// source: the remote file's identity, recorded with a new partial file and
// compared with a resumed one's (nothing when the server gives none).
LocalTarget open_download_target(const Settings& settings, unsigned long remote_mode,
                                 const std::optional<SourceIdentity>& source);

// The partial's last bytes before target.offset, from overlap_start() on, as
// they are on the disk; false when they cannot be read.
bool read_local_overlap(const LocalTarget& target, std::string& bytes);
// A resumed partial whose overlap differs from the source's: said in one
// line, then emptied for a copy from the start. False when that fails.
bool restart_local_target(LocalTarget& target);

// After a complete copy, before the close: the partial file gets the
// target's bits. False after saying why.
bool prepare_local_replacement(const LocalTarget& target);
// After the close: the partial file takes the target's place and its record
// goes. False after saying why; the partial file stays.
bool replace_local_target(const LocalTarget& target);
// After a full disk: the partial file goes, so that the disk is not left full.
void remove_local_partial(const LocalTarget& target);
// After a complete copy written in place (-inplace:1): the partial file a
// resume would have continued, when it is the user's own by the same rules,
// goes with its record, said in one line.
void remove_stale_local_partial(const std::string& target);
