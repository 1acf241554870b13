#include "messages/verbose.h"

#include <cstdio>
#include <string>

#include "messages/visible_text.h"

void print_detail(std::string_view label, std::string_view value) {
    const std::string line = std::string(label) + ": " + visible_text(value) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}
