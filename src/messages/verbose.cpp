#include "messages/verbose.h"

#include <cstdio>
#include <string>

#include "messages/visible_text.h"
#include "platform/platform.h"

// Like all text from outside: escaped on a terminal, byte for byte elsewhere.
void print_detail(std::string_view label, std::string_view value) {
    std::string line(label);
    line += ": ";
    line += platform::is_terminal(stderr) ? visible_text(value) : std::string(value);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}
