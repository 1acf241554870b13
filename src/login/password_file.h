// -passfile: the password (also the key's passphrase) from a file that only
// its owner may use, so that it stays off the command line.
#pragma once

#include <string>
#include <string_view>

#include "cli/settings.h"

// The text up to its first line end ("\n" or "\r\n"), without it.
std::string first_line(std::string_view text);

// "group or others may use it (mode 0644); ..." for a file whose mode gives
// them any bit; empty when only its owner may.
std::string shared_file_problem(bool others_have_access, unsigned long mode);

// With -passfile: expands a leading "~/", checks the file (a regular file,
// readable, no bit for group or others where the system keeps such bits)
// and takes its first line as the password, before anything is connected.
// False after one line naming the file and what is wrong; the password is
// never printed.
bool read_password_file(Settings& settings);
