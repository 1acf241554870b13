// The name a copy is written under until it is complete.
#pragma once

#include <string>
#include <string_view>

// ".NAME.kestrix-part" in the target's own folder, so that a rename can put
// it in the target's place; the folder ends at the last of folder_ends.
// Empty when the target names no file (it ends with a separator).
std::string partial_name(std::string_view target, std::string_view folder_ends);
