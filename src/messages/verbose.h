// The detail lines of -v:1 (what was negotiated and used), on standard error.
#pragma once

#include <string_view>

// "label: value"; the value often comes from the server, so it is escaped
// when standard error is a terminal.
void print_detail(std::string_view label, std::string_view value);
