// The names a copy is written under until it is complete.
#pragma once

#include <string>
#include <string_view>

// ".NAME.kestrix-part" in the target's own folder, so that a rename can put
// it in the target's place; the folder ends at the last of folder_ends.
// Empty when the target names no file (it ends with a separator).
std::string partial_name(std::string_view target, std::string_view folder_ends);

// How many names a partial file may take: the first, then "-2" and on
// after it, for when another account's file holds the earlier ones.
constexpr int partial_names = 8;
// The index'th of them (0: the first itself).
std::string partial_name_at(const std::string& first, int index);

// Where the identity of a partial file's source is kept: "PARTIAL.source".
std::string source_record_name(const std::string& partial);
