// Text written as JSON (RFC 8259), for a report that scripts parse.
#pragma once

#include <string>
#include <string_view>

// A JSON string: quoted, with the quote and the backslash escaped, every
// control character (C0, DEL and C1) as \uXXXX, and each byte that is not
// part of a well-formed UTF-8 sequence replaced by U+FFFD, so that the
// result is valid UTF-8 and nothing in it acts on a terminal.
std::string json_string(std::string_view bytes);
