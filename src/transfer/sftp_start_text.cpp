/*
 * Builds one quoted line from what a server sent on two streams. Each text is cut at its first
 * NUL, trimmed at both ends and flattened to one line; the two are then joined, and the length
 * limit comes last, on the flattened text.
 */
#include "transfer/sftp_start_text.h"

namespace {

// Without a NUL, find gives npos and substr keeps the whole view.
std::string_view before_nul(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    return text;
}

// One line: CR LF and LF become the two characters \n; a lone CR stays, and
// is made visible on a terminal like any control character.
std::string one_line(std::string_view text) {
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The LF that follows writes the \n for both, so a CR LF between two words gives one mark,
        // not two.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n')
            line += "\\n";
        else
            line += text[i];
    }
    return line;
}

}  // namespace

std::string text_instead_of_sftp(std::string_view standard_output,
                                 std::string_view standard_error) {
    const std::string_view out = trimmed(before_nul(standard_output));
    const std::string_view err = trimmed(before_nul(standard_error));
    std::string text = one_line(out);
    if (!out.empty() && !err.empty()) text += "\\n";
    text += one_line(err);
    if (text.empty()) return {};
    // A text of 250 bytes ends up as 203: the first 200 and the three dots.
    if (text.size() > quoted_text_limit) {
        text.resize(quoted_text_limit);
        text += "...";
    }
    return "the server printed text instead of starting SFTP: \"" + text + "\"";
}
