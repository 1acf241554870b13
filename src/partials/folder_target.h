// A folder as the target: the file goes inside it under the source's own
// name, as OpenSSH's sftp and scp put it. Resolved before the copy proper, so
// that the download and upload see a plain file path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <libssh2_sftp.h>

#include "cli/settings.h"

// The last part of a path, after the last of `ends`; empty when there is no
// usable name: the path ends with a separator, or the part is "." or "..".
std::string source_name(std::string_view path, std::string_view ends);

// The folder and the name, with one separator between them unless the folder
// ends with one of `ends` already.
std::string inside_folder(std::string_view folder, std::string_view name, std::string_view ends);

// For a get into an existing local folder: a remote name that cannot be a
// local file's own name there (one holding a separator; on Windows one the
// system would change or take for a device) is said in one line; true then.
bool refused_folder_name(const Settings& settings);

// The settings with -f (get) or -r (put) made the file inside it when it
// names an existing folder (links followed) and the source has a name;
// unchanged otherwise, so that what is not a folder behaves as it did.
// Nothing for a refused name, said as above (checked before connecting too;
// here again for a folder made meanwhile).
std::optional<Settings> with_folder_target(LIBSSH2_SFTP* sftp, const Settings& settings);
