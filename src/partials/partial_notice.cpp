#include "partials/partial_notice.h"

#include <cstdio>

#include "messages/visible_text.h"
#include "platform/platform.h"

namespace {

void say(const std::string& line) { std::fputs(line.c_str(), stderr); }

}  // namespace

std::string kept_partial_line(std::string_view partial, bool resumable, std::string_view why) {
    return "Partial file kept: " + visible_text(partial) +
           (resumable ? std::string(" (run again with -resume:1 to continue)\n")
                      : " (-resume:1 cannot continue it: " + std::string(why) + ")\n");
}

void print_kept_partial(std::string_view partial, bool resumable, std::string_view why) {
    say(kept_partial_line(partial, resumable, why));
}

void print_complete_partial(std::string_view partial, bool put) {
    say("The whole file is kept in " + visible_text(partial) + ": it could not be renamed" +
        (put ? " (-inplace:1 writes the target itself, with no partial file)\n" : "\n"));
}

void print_removed_partial(std::string_view partial, std::string_view target) {
    say("Partial file removed: " + visible_text(partial) + " (the disk is full; " +
        visible_text(target) + " is as it was)\n");
}

void print_unclaimable_partial_removed(std::string_view partial, std::string_view why) {
    say("Partial file removed: " + visible_text(partial) + " (no later run could continue it: " +
        std::string(why) + ")\n");
}

void say_not_using(std::string_view name, std::string_view why) {
    say("Not using " + visible_text(name) + ": " + std::string(why) + "\n");
}

void say_not_resuming(std::string_view name, std::string_view why) {
    say("Not resuming from " + visible_text(name) + ": " + std::string(why) +
        "; copying from the start\n");
}

void say_nothing_to_resume(std::string_view name) {
    say("Nothing to resume: no partial file " + visible_text(name) +
        "; copying from the start\n");
}

// A progress meter may hold the terminal's line; the notice starts its own.
void watch_signals_for(std::string_view partial, bool resumable, std::string_view why) {
    const std::string start = platform::is_terminal(stderr) ? "\n" : "";
    platform::write_on_ending_signal(start + kept_partial_line(partial, resumable, why));
}

void stop_watching_signals() { platform::forget_ending_signal_line(); }
