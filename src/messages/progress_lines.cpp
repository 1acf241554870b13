/*
 * Gates progress output behind one process-wide flag, on until show_progress changes it; both
 * printing functions test it before they touch the stream.
 */
#include "messages/progress_lines.h"

#include <cstdarg>

namespace {

bool shown_now = true;

}  // namespace

void show_progress(bool shown) { shown_now = shown; }

bool progress_shown() { return shown_now; }

void progress_line(std::FILE* stream, const char* text) {
    if (shown_now) std::fputs(text, stream);
}

void progress_printf(std::FILE* stream, const char* format, ...) {
    if (!shown_now) return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stream, format, arguments);
    va_end(arguments);
}
