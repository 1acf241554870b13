// Fuzzes the command-line parser with argument vectors split from the input
// at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/parser.h"

namespace {

// The stream is opened on the first call and kept for the life of the process, so later inputs
// reuse one handle.
std::FILE* sink() {
    static std::FILE* null_output = std::fopen("/dev/null", "w");
    return null_output;
}

// A NUL ends an argument and the rest is pushed after the loop: "a\0b" gives kestrix, a, b, and
// empty input still gives one empty argument.
std::vector<std::string> split_at_nul(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"kestrix"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(current);
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> args = split_at_nul(data, size);
    std::vector<const char*> argv;
    // argv only borrows these pointers, so args must stay alive and unchanged until the parse is
    // over.
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    Settings settings;
    const bool accepted =
        parse_command_line(static_cast<int>(argv.size()), argv.data(), settings, sink());
    // A key login (-i, -auth:publickey) and -passfile need no -p.
    const bool password_known = !settings.password.empty() ||
                                settings.auth == AuthChoice::publickey ||
                                !settings.passfile.empty();
    const bool complete = !settings.host.empty() && !settings.user.empty() && password_known &&
                          !settings.localfile.empty() && !settings.remotepath.empty() &&
                          !settings.action.empty();
    // The check runs one way: accepted implies complete, while a complete command line may still
    // be refused, for a bad value say.
    if (accepted && !complete) __builtin_trap();
    return 0;
}
