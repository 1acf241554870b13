/*
 * Builds one line of text about a partial file and either prints it at once or, through the
 * platform layer, registers it beforehand as finished text to be written if a signal ends the run.
 */
#include "transfer/partial_notice.h"

#include <cstdio>

#include "messages/visible_text.h"
#include "platform/platform.h"

std::string kept_partial_line(std::string_view partial) {
    return "Partial file kept: " + visible_text(partial) +
           " (run again with -resume:1 to continue)\n";
}

void print_kept_partial(std::string_view partial) {
    std::fputs(kept_partial_line(partial).c_str(), stderr);
}

// A progress meter may hold the terminal's line; the notice starts its own.
void watch_signals_for(std::string_view partial) {
    const std::string start = platform::is_terminal(stderr) ? "\n" : "";
    platform::write_on_ending_signal(start + kept_partial_line(partial));
}

void stop_watching_signals() { platform::forget_ending_signal_line(); }
