/*
 * Composes one-line notices about partial files and writes them to standard error through one
 * helper. Names pass through visible_text first, and each line brings its own newline. The kept
 * line is built apart from its printing because it serves two paths: printed at once, or handed to
 * the platform layer beforehand for a signal that ends the run.
 */
#include "partials/partial_notice.h"

#include <cstdio>

#include "messages/visible_text.h"
#include "platform/platform.h"

namespace {

// fputs takes the text as it is, so a percent sign in a file name is not read as a format.
void say(const std::string& line) { std::fputs(line.c_str(), stderr); }

}  // namespace

KeptPartial kept_as(bool resumable) {
    // Yields just two of the four kinds; callers name afresh and unclaimable themselves.
    return resumable ? KeptPartial::resumable : KeptPartial::unrecorded;
}

std::string kept_partial_line(std::string_view partial, KeptPartial kept) {
    const char* what = " (run again with -resume:1 to continue)\n";
    if (kept == KeptPartial::unrecorded)
        what = " (-resume:1 cannot continue it: no identity of its source was recorded)\n";
    if (kept == KeptPartial::afresh)
        what = " (its pieces could not be put in order: -resume:1 will copy it afresh)\n";
    // This text is joined with unclaimable_reason, so it is not one literal that what could point
    // at.
    if (kept == KeptPartial::unclaimable)
        return "Partial file kept: " + visible_text(partial) + " (-resume:1 cannot continue it: " +
               unclaimable_reason + ")\n";
    return "Partial file kept: " + visible_text(partial) + what;
}

void print_kept_partial(std::string_view partial, KeptPartial kept) {
    say(kept_partial_line(partial, kept));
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

void print_removed_stale_partial(std::string_view partial, std::string_view target) {
    say("Partial file removed: " + visible_text(partial) + " (" + visible_text(target) +
        " is complete)\n");
}

void say_left_behind(std::string_view name, std::string_view why) {
    say("Left behind: " + visible_text(name) + " (" + std::string(why) + ")\n");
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
void watch_signals_for(std::string_view partial, KeptPartial kept) {
    // Redirected output gets no leading newline, which would leave a blank line in a log.
    const std::string start = platform::is_terminal(stderr) ? "\n" : "";
    // The text is made now, since a signal handler cannot safely allocate memory; a kept state
    // that changes later needs another call.
    platform::write_on_ending_signal(start + kept_partial_line(partial, kept));
}

void stop_watching_signals() { platform::forget_ending_signal_line(); }
