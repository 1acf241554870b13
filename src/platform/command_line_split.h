// Windows' rules for splitting a command line into arguments (those of
// CommandLineToArgvW), with where each argument's characters stand in the
// line, so that a secret in it can be overwritten without changing how the
// rest of the line splits. Pure, so that it is tested on every system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SplitArgument {
    std::u16string text;
    // For each character of text: its position in the line when that one
    // character gave it and another character there splits the same (it is
    // no quote or backslash; a blank is one only inside quotes), else npos.
    std::vector<std::size_t> plain;
};

std::vector<SplitArgument> split_windows_command_line(std::u16string_view line);

// Overwrites with 'x' every plain character of argument `index` after its
// first `keep`, in the line; the line still splits into as many arguments,
// with only that one changed. Quotes and backslashes stay, since they shape
// the split. False when there is no such argument.
bool scrub_windows_argument(std::u16string& line, std::size_t index, std::size_t keep);

}  // namespace platform
