// The lines that follow a run's progress: the library call traces, the host
// key's SHA-1 fingerprint, the login method list and successes, the
// compression line, the per-chunk lines, the meter and "all done". -q:1 turns
// them off; the report, errors and warnings are printed whatever it says.
#pragma once

#include <cstdio>

void show_progress(bool shown);
bool progress_shown();

// fputs() and fprintf(), only while progress is shown.
void progress_line(std::FILE* stream, const char* text);
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void progress_printf(std::FILE* stream, const char* format, ...);
