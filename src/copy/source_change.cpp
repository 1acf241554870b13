/*
 * Compares two identities of a source and words the first difference found, and prints the lines
 * that tell the user of it. File names pass through visible_text before they reach the terminal.
 */
#include "copy/source_change.h"

#include <cstdio>

#include "messages/visible_text.h"

std::string source_change(const SourceIdentity& before, const SourceIdentity& after) {
    if (before.size != after.size)
        return "its size went from " + std::to_string(before.size) + " to " +
               std::to_string(after.size) + " bytes";
    // Reached only with equal sizes, so a source that differs in both is reported by its size. The
    // nanoseconds catch a rewrite within the same second.
    if (before.mtime_seconds != after.mtime_seconds ||
        before.mtime_nanoseconds != after.mtime_nanoseconds)
        return "its modification time changed";
    return {};
}

void print_source_change(const std::string& name, const std::string& what) {
    std::fprintf(stderr, "The source changed during the copy: %s: %s\n",
                 visible_text(name).c_str(), what.c_str());
}

void print_removed_unfit_partial(const std::string& partial, const std::string& target) {
    std::fprintf(stderr, "Partial file removed: %s (it is not a copy of the source; %s is as it was)\n",
                 visible_text(partial).c_str(), visible_text(target).c_str());
}
