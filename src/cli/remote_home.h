// A remote path that starts at the remote home: the login folder, where the
// SFTP server already starts a relative path.
#pragma once

#include <string>

// "~/rest" as "rest", "~" (or "~/") as "."; anything else ("~user/x",
// "/abs", "a/~") unchanged. Never an absolute path: "~//x" is "x".
std::string remote_home_path(const std::string& path);
