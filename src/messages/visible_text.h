// Text from outside (the server, the command line) made safe to show on a
// terminal, so that it cannot move the cursor, retitle the window or hide
// what follows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the well-formed UTF-8 sequence at the start of text (RFC 3629:
// no overlong forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8_sequence_length(std::string_view text);

// Valid UTF-8 text and tabs stay as they are. Every other byte that a
// terminal could act on becomes a backslash and three octal digits ("\033"):
// C0 controls, DEL, C1 controls (raw or UTF-8 encoded), and bytes that are
// not part of a valid UTF-8 sequence.
std::string visible_text(std::string_view bytes);
