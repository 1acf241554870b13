// Answers keyboard-interactive requests from the console, one line per prompt.
#pragma once

#include <cstdio>

#include <libssh2.h>

// Where the responder reads and writes. Secret prompts are read without echo
// only when input is a terminal; the server's texts are shown escaped only
// when output is a terminal, and byte for byte otherwise.
struct KbdintConsole {
    std::FILE* in;
    std::FILE* out;
    bool in_is_terminal;
    bool out_is_terminal;
};

void answer_kbdint_request(const KbdintConsole& console, const char* name, int name_len,
                           const char* instruction, int instruction_len, int num_prompts,
                           const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                           LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses);

// The library's callback: the request answered on standard input and output.
void kbdint_responder(const char* name, int name_len, const char* instruction,
                      int instruction_len, int num_prompts,
                      const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                      LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract);
