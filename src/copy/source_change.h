// A source that changes while it is copied gives a copy of no version of
// it: its size and modification time are compared before the copy and after
// its last byte.
#pragma once

#include <string>

#include "partials/source_identity.h"

// What differs, in words ("its size went from 10 to 20 bytes", "its
// modification time changed"); empty when nothing did.
std::string source_change(const SourceIdentity& before, const SourceIdentity& after);

// "The source changed during the copy: NAME: WHAT", on standard error.
void print_source_change(const std::string& name, const std::string& what);
// "Partial file removed: NAME (it is not a copy of the source; TARGET is as it was)".
void print_removed_unfit_partial(const std::string& partial, const std::string& target);
