#include "platform/command_line_split.h"

namespace platform {

namespace {

constexpr std::size_t npos = std::string::npos;

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

void emit(SplitArgument& argument, char16_t c, std::size_t position) {
    argument.text.push_back(c);
    argument.plain.push_back(c == u'\\' || c == u'"' ? npos : position);
}

void drop(SplitArgument& argument, std::size_t count) {
    argument.text.resize(argument.text.size() - count);
    argument.plain.resize(argument.plain.size() - count);
}

// The program's name: up to the next quote when it starts with one, else up
// to the first blank; no escapes.
std::size_t split_program_name(std::u16string_view line, SplitArgument& name) {
    std::size_t i = 0;
    if (!line.empty() && line[0] == u'"') {
        for (i = 1; i < line.size() && line[i] != u'"'; ++i) emit(name, line[i], i);
        if (i < line.size()) ++i;
    } else {
        for (; i < line.size() && !is_blank(line[i]); ++i) emit(name, line[i], i);
    }
    return i;
}

}  // namespace

// 2n backslashes and a quote give n backslashes and open or close a quoted
// part; 2n+1 and a quote give n backslashes and a quote; other backslashes
// are themselves. In a run of quotes, every third gives a quote.
std::vector<SplitArgument> split_windows_command_line(std::u16string_view line) {
    std::vector<SplitArgument> arguments(1);
    std::size_t i = split_program_name(line, arguments[0]);
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) return arguments;
    arguments.emplace_back();
    int quotes = 0;
    std::size_t backslashes = 0;
    while (i < line.size()) {
        const char16_t c = line[i];
        if (is_blank(c) && quotes == 0) {
            while (i < line.size() && is_blank(line[i])) ++i;
            if (i < line.size()) arguments.emplace_back();
            backslashes = 0;
            continue;
        }
        SplitArgument& argument = arguments.back();
        if (c == u'\\') {
            emit(argument, c, i++);
            ++backslashes;
            continue;
        }
        if (c != u'"') {
            emit(argument, c, i++);
            backslashes = 0;
            continue;
        }
        if (backslashes % 2 == 0) {
            drop(argument, backslashes / 2);
            ++quotes;
        } else {
            drop(argument, backslashes / 2 + 1);
            emit(argument, u'"', npos);
        }
        ++i;
        backslashes = 0;
        for (; i < line.size() && line[i] == u'"'; ++i) {
            if (++quotes == 3) {
                emit(argument, u'"', npos);
                quotes = 0;
            }
        }
        if (quotes == 2) quotes = 0;
    }
    return arguments;
}

bool scrub_windows_argument(std::u16string& line, std::size_t index, std::size_t keep) {
    const std::vector<SplitArgument> arguments = split_windows_command_line(line);
    if (index >= arguments.size()) return false;
    const std::vector<std::size_t>& plain = arguments[index].plain;
    for (std::size_t k = keep; k < plain.size(); ++k)
        if (plain[k] != npos) line[plain[k]] = u'x';
    return true;
}

}  // namespace platform
