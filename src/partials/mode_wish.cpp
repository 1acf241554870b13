#include "partials/mode_wish.h"

#include <cstdio>

namespace {

std::string octal(unsigned long mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04lo", mode & 07777);
    return text;
}

}  // namespace

std::string unset_mode_line(unsigned long wished, unsigned long created, std::string_view refusal) {
    std::string line = "Permissions " + octal(wished) + " not set: ";
    line += refusal;
    line += "; it has the server's default for a new file (at most " + octal(created) + ")";
    // Bits for the group or others that the new file may have and the wish has not.
    if ((created & ~wished & 077) != 0) line += ", not as private as " + octal(wished);
    return line;
}
