// The line that names a partial file left for a later run.
#pragma once

#include <string>
#include <string_view>

// "Partial file kept: NAME (run again with -resume:1 to continue)"; the name
// made safe for a terminal.
std::string kept_partial_line(std::string_view partial);

// Prints it on standard error, and from the start of the copy until
// stop_watching_signals() also on SIGINT, SIGTERM, SIGHUP and SIGQUIT.
void print_kept_partial(std::string_view partial);
void watch_signals_for(std::string_view partial);
void stop_watching_signals();
