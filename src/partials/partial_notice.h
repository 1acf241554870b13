// The lines that say what became of a partial file: which one a copy uses,
// and what is left of it for a later run. Names are made safe for a
// terminal; all go to standard error.
#pragma once

#include <string>
#include <string_view>

// What a later -resume:1 makes of a kept partial file.
enum class KeptPartial {
    resumable,   // continues it
    unrecorded,  // cannot: no identity of the source could be recorded
    afresh,      // copies it afresh: its record was emptied while it held gaps
    unclaimable,  // cannot: no later run could tell it is this account's
};

// Why an unclaimable partial file cannot be continued.
constexpr const char* unclaimable_reason =
    "the server does not say whose files are whose, and others may write to the folder";
KeptPartial kept_as(bool resumable);

// "Partial file kept: NAME (run again with -resume:1 to continue)", or,
// where no identity of the source could be recorded (a server that gives no
// modification time, a record the server would not store) and so a resume
// cannot continue it, "Partial file kept: NAME (-resume:1 cannot continue
// it: no identity of its source was recorded)", or, for one left with gaps,
// "Partial file kept: NAME (its pieces could not be put in order:
// -resume:1 will copy it afresh)", or, for an unclaimable one, "Partial file
// kept: NAME (-resume:1 cannot continue it: WHY)".
std::string kept_partial_line(std::string_view partial, KeptPartial kept);
void print_kept_partial(std::string_view partial, KeptPartial kept);

// After a refused rename the partial file holds the whole copy, and a resume
// would meet the same refusal: "The whole file is kept in NAME: it could not
// be renamed", and for an upload that writing the target itself can work.
void print_complete_partial(std::string_view partial, bool put);
// After a full disk: "Partial file removed: NAME (the disk is full; TARGET is as it was)".
void print_removed_partial(std::string_view partial, std::string_view target);
// A partial file no later run could tell from another account's:
// "Partial file removed: NAME (no later run could continue it: WHY)".
void print_unclaimable_partial_removed(std::string_view partial, std::string_view why);

// After an in-place copy: "Partial file removed: NAME (TARGET is complete)",
// an earlier run's partial file of the same target.
void print_removed_stale_partial(std::string_view partial, std::string_view target);
// "Left behind: NAME (WHY)": a partial file or record that could not be removed.
void say_left_behind(std::string_view name, std::string_view why);

// "Not using NAME: WHY": a file at a partial name that is not the user's own.
void say_not_using(std::string_view name, std::string_view why);
// "Not resuming from NAME: WHY; copying from the start".
void say_not_resuming(std::string_view name, std::string_view why);
// "Nothing to resume: no partial file NAME; copying from the start".
void say_nothing_to_resume(std::string_view name);

// From the start of the copy until stop_watching_signals(), the kept line is
// also printed on SIGINT, SIGTERM, SIGHUP and SIGQUIT.
void watch_signals_for(std::string_view partial, KeptPartial kept);
void stop_watching_signals();
