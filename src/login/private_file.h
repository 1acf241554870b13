// The checks a local file of secrets passes before it is opened.
#pragma once

#include <string>

// Whether the path names a regular file that can be opened for reading.
// Only a regular file is opened: a FIFO without a writer blocks the open,
// and a device such as /dev/zero never ends. Examined by its name first, so
// that nothing that can block is opened. False with `problem` saying why.
bool readable_file(const std::string& path, std::string& problem);
