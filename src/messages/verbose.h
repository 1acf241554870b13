// The detail lines of -v:1 (what was negotiated and used), on standard error.
#pragma once

#include <string_view>

// "label: value", the value escaped since it often comes from the server.
void print_detail(std::string_view label, std::string_view value);
