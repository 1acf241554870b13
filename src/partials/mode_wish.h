// Permission bits are a wish: a server that will not set them (a hosted
// service refusing SETSTAT, sftp-server -P fsetstat,setstat) still gets the
// file, with the line that says which bits it lacks.
#pragma once

#include <string>
#include <string_view>

// "Permissions 0640 not set: REFUSAL; it has the server's default for a new
// file (at most 0644)". Where that default may let in others than the owner
// whom the wished bits keep out, it says so: "... (at most 0644), not as
// private as 0600". refusal names the file and the server's status.
std::string unset_mode_line(unsigned long wished, unsigned long created, std::string_view refusal);
