#include "login/kbdint_responder.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "messages/visible_text.h"
#include "platform/platform.h"

namespace {

constexpr int line_buffer_size = 1024;

// A text from the server: on a terminal its control characters could act on
// the screen (retitle it, hide what follows, fake a local prompt), so there it
// is made visible; scripts reading a pipe get the exact bytes.
void write_server_text(const KbdintConsole& console, const void* bytes, std::size_t length) {
    if (length == 0) return;
    if (!console.out_is_terminal) {
        std::fwrite(bytes, 1, length, console.out);
        return;
    }
    const std::string shown = visible_text({static_cast<const char*>(bytes), length});
    std::fwrite(shown.data(), 1, shown.size(), console.out);
}

std::size_t length_of(int length) { return length > 0 ? static_cast<std::size_t>(length) : 0; }

// One line with fgets() rules, or nullptr at the end of input.
char* read_response_line(const KbdintConsole& console, bool echo, char* buffer) {
    std::fflush(console.out);
    if (!console.in_is_terminal) return std::fgets(buffer, line_buffer_size, console.in);
    if (echo) return platform::read_terminal_line(buffer, line_buffer_size, console.in);
    char* line = platform::read_line_without_echo(buffer, line_buffer_size, console.in);
    std::fputs("\n", console.out);
    return line;
}

void strip_line_end(char* line) {
    std::size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        line[--length] = '\0';
}

// A heap copy that the library releases with its default free().
void store_response(LIBSSH2_USERAUTH_KBDINT_RESPONSE& response, const char* text) {
    const std::size_t length = std::strlen(text);
    response.text = static_cast<char*>(std::malloc(length + 1));
    if (!response.text) {
        response.length = 0;
        return;
    }
    std::memcpy(response.text, text, length + 1);
    response.length = static_cast<unsigned int>(length);
}

}  // namespace

void answer_kbdint_request(const KbdintConsole& console, const char* name, int name_len,
                           const char* instruction, int instruction_len, int num_prompts,
                           const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                           LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses) {
    std::FILE* out = console.out;
    std::fputs("Performing keyboard-interactive authentication.\n", out);
    std::fputs("Authentication name: '", out);
    write_server_text(console, name, length_of(name_len));
    std::fputs("'\nAuthentication instruction: '", out);
    write_server_text(console, instruction, length_of(instruction_len));
    std::fprintf(out, "'\nNumber of prompts: %d\n\n", num_prompts);

    bool input_ended = false;
    for (int i = 0; i < num_prompts; ++i) {
        std::fprintf(out, "Prompt %d from server: '", i);
        write_server_text(console, prompts[i].text, prompts[i].length);
        std::fputs("'\nPlease type response: ", out);
        char line[line_buffer_size] = "";
        if (!input_ended && !read_response_line(console, prompts[i].echo != 0, line)) {
            input_ended = true;
            line[0] = '\0';
        }
        strip_line_end(line);
        store_response(responses[i], line);
    }
    std::fputs("Done. Sending keyboard-interactive responses to server now.\n", out);
    std::fflush(out);
}

void kbdint_responder(const char* name, int name_len, const char* instruction,
                      int instruction_len, int num_prompts,
                      const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                      LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** /*abstract*/) {
    const KbdintConsole console{stdin, stdout, platform::is_terminal(stdin),
                                platform::is_terminal(stdout)};
    answer_kbdint_request(console, name, name_len, instruction, instruction_len, num_prompts,
                          prompts, responses);
}
