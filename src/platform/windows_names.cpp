/*
 * Decides whether Windows would keep a file name exactly as given, and says why when it would not.
 * The characters are checked first, then the ending, then the device names, so only the first
 * problem found is reported. Letter case is folded for ASCII alone, without the locale having a
 * say.
 */
#include "platform/windows_names.h"

#include <algorithm>
#include <array>

namespace platform {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Windows takes these for devices with any extension: the part before the
// first dot, its trailing spaces dropped, decides. The superscript digits
// are UTF-8, as names are here.
constexpr std::array<std::string_view, 32> device_names = {
    "con", "prn", "aux", "nul", "conin$", "conout$",
    "com0", "com1", "com2", "com3", "com4", "com5", "com6", "com7", "com8", "com9",
    "lpt0", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
    "com\xC2\xB9", "com\xC2\xB2", "com\xC2\xB3", "lpt\xC2\xB9", "lpt\xC2\xB2", "lpt\xC2\xB3"};

bool device_name(std::string_view name) {
    // Without a dot, find gives npos and substr keeps the whole name. "NUL .txt" is cut to "NUL ",
    // then to "NUL", which matches "nul".
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    return std::any_of(device_names.begin(), device_names.end(),
                       [base](std::string_view device) { return same_letters(base, device); });
}

}  // namespace

std::string windows_name_problem(std::string_view name) {
    for (const char c : name) {
        // Where char is signed, a UTF-8 byte such as 0xC2 would be negative and count as below
        // 0x20; as unsigned it is 194 and passes.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) return "Windows allows no control character in a file name";
        if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
            return std::string("Windows allows no \"") + c + "\" in a file name";
    }
    // back() needs at least one character; an empty name matches no device either, so it yields no
    // problem.
    if (!name.empty() && (name.back() == '.' || name.back() == ' '))
        return "Windows drops a name's trailing dots and spaces, so another file would be "
               "written";
    if (device_name(name)) return "Windows takes this name for a device";
    return {};
}

}  // namespace platform
