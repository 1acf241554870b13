// Fuzzes the keyboard-interactive responder: the request (name, instruction,
// prompts with their echo flags), whether output is a terminal, and the console
// input come from the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "login/kbdint_responder.h"

namespace {

// Reads the fuzz input front to back; past its end everything is empty.
struct Input {
    const std::uint8_t* data;
    std::size_t size;

    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // `length` goes in as the wish and comes back as what was there, so callers must use the
    // changed value. The pointer leads into the fuzz input, which has no NUL at its end.
    const std::uint8_t* bytes(std::size_t& length) {
        length = length > size ? size : length;
        const std::uint8_t* start = data;
        data += length;
        size -= length;
        return start;
    }
    std::size_t length() { return static_cast<std::size_t>(byte()) << 8 | byte(); }
};

std::FILE* sink() {
    // Opened on the first call and shared by later runs, so it must not be closed after a run.
    static std::FILE* null_output = std::fopen("/dev/null", "w");
    return null_output;
}

std::FILE* console_input(Input& in) {
    // An empty buffer is handled apart because fmemopen may refuse a size of zero.
    if (in.size == 0) return std::fopen("/dev/null", "r");
    return fmemopen(const_cast<std::uint8_t*>(in.data), in.size, "r");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    const std::uint8_t flags = in.byte();
    // One byte sets both: 0x83 is 131, which gives 131 % 17 = 12 prompts, and its top bit makes
    // the output a terminal. The count runs from 0 to 16.
    const int prompt_count = flags % 17;
    const bool out_is_terminal = (flags & 0x80) != 0;
    std::size_t name_length = in.length();
    const auto* name = reinterpret_cast<const char*>(in.bytes(name_length));
    std::size_t instruction_length = in.length();
    const auto* instruction = reinterpret_cast<const char*>(in.bytes(instruction_length));
    std::vector<LIBSSH2_USERAUTH_KBDINT_PROMPT> prompts(prompt_count);
    for (auto& prompt : prompts) {
        prompt.length = in.length();
        prompt.text = const_cast<unsigned char*>(in.bytes(prompt.length));
        prompt.echo = in.byte() & 1;
    }
    std::vector<LIBSSH2_USERAUTH_KBDINT_RESPONSE> responses(prompt_count);
    // Comes after the prompts have taken their bytes; what is left of the input is what the user
    // types.
    std::FILE* console = console_input(in);
    answer_kbdint_request(KbdintConsole{console, sink(), false, out_is_terminal}, name,
                          static_cast<int>(name_length), instruction,
                          static_cast<int>(instruction_length), prompt_count, prompts.data(),
                          responses.data());
    std::fclose(console);
    for (auto& response : responses) {
        // Every prompt needs an answer, even once the console input has run out: a C string whose
        // length agrees with the stated one. The text is on the heap and is freed here.
        if (!response.text || std::strlen(response.text) != response.length ||
            response.length > 1023)
            __builtin_trap();
        std::free(response.text);
    }
    return 0;
}
