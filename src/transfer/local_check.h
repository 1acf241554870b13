// The local side of a copy, checked before anything is connected: a put
// whose source cannot be read, or a get that has nowhere to write, ends
// before the server sees a connection.
#pragma once

#include <string>
#include <string_view>

#include "cli/settings.h"

// The folder a local path is in: "." for a bare name, the root for a name
// in it ("/" for "/x", "C:\" for "C:\x"), "C:" for "C:x".
std::string local_folder_of(std::string_view path, std::string_view ends);

// "Unable to open local file PATH: REASON" when the local file of the copy
// cannot be read (put) or written (get), or the line of refused_folder_name
// for a folder target (partials/folder_target); true when it can.
bool check_local_file(const Settings& settings);

// The line above, and -report:json's; the process ends with the local
// file's status.
[[noreturn]] void end_with_local_open_failure(const std::string& path, const char* why);
