/*
 * Derives the names from the target's text alone, asking no disk or server whether they are taken.
 */
#include "partials/partial_name.h"

std::string partial_name(std::string_view target, std::string_view folder_ends) {
    const std::string_view::size_type cut = target.find_last_of(folder_ends);
    // The separator stays with the folder: "/srv/a.txt" splits into "/srv/" and "a.txt", giving
    // "/srv/.a.txt.kestrix-part".
    const std::string_view folder =
        cut == std::string_view::npos ? std::string_view{} : target.substr(0, cut + 1);
    const std::string_view name = target.substr(folder.size());
    if (name.empty()) return {};
    std::string partial(folder);
    partial += '.';
    partial += name;
    partial += ".kestrix-part";
    return partial;
}

std::string partial_name_at(const std::string& first, int index) {
    // Index 1 gives "-2".
    return index == 0 ? first : first + "-" + std::to_string(index + 1);
}

std::string source_record_name(const std::string& partial) { return partial + ".source"; }
