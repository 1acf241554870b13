/*
 * The first failed check gives the reason, so their order decides the wording.
 */
#include "partials/partial_trust.h"

std::string distrust(const FoundFile& file) {
    if (!file.regular) return "it is not a regular file";
    // With no known owner, a private folder stands in and own is ignored.
    if (!file.owner_known && !file.private_folder) return "it cannot be told whose file it is";
    if (file.owner_known && !file.own) return "it belongs to another account";
    if (file.links != 1) return "it has another name (a hard link)";
    if (file.others_may_write) return "others may write to it";
    return {};
}
