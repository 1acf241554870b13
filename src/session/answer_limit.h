// How long the library waits for the server before a call fails, and what
// follows such a failure.
#pragma once

#include <libssh2.h>

#include "platform/platform.h"

constexpr long answer_limit_default_seconds = 120;

// The limit in seconds: 120, or a shorter one for tests, given as 1 to 120 in
// plain digits (KESTRIX_TEST_TIMEOUT_SECONDS); any other text is ignored.
long answer_limit_seconds(const char* test_limit);
// This run's limit, which also bounds connecting: the seconds chosen with
// -timeout, or without them (0) the one above.
long run_answer_limit_seconds(long chosen_seconds);

// Sets the limit on every blocking library call of the session (the
// ssh-agent's answers too), whose socket is remembered for give_up_if_silent.
// Each of a run's connections has its own.
void limit_answer_time(LIBSSH2_SESSION* session, platform::socket_handle socket, long seconds);
// Before the session is freed: its socket is no longer remembered.
void forget_answer_limit(LIBSSH2_SESSION* session);

// The connection is given up: its socket is shut down, so that the calls
// that follow on it (SFTP close and shutdown, the disconnect) fail at once
// instead of each waiting the limit again.
void give_up_connection(LIBSSH2_SESSION* session);
// The same after a call that timed out.
void give_up_if_silent(LIBSSH2_SESSION* session);
// The socket limit_answer_time was given with the session; invalid_socket
// for a session it was not.
platform::socket_handle session_socket(LIBSSH2_SESSION* session);

// libssh2_userauth_keyboard_interactive_ex with the limit counting only the
// server's time. The library counts a call's limit from the call's start, and
// the responder (a person typing the answers) runs inside the call; so each
// answer's time is added to the limit until the call returns.
using KbdintResponder = void (*)(const char* name, int name_len, const char* instruction,
                                 int instruction_len, int num_prompts,
                                 const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                                 LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract);
int keyboard_interactive_with_typing_excluded(LIBSSH2_SESSION* session, const char* user,
                                              unsigned int user_len, KbdintResponder responder);
