/*
 * Keeps the time limit on each session's library calls, and the socket to shut down once the
 * server stops answering. limit_answer_time enters a session in one list, where the give-up
 * functions and session_socket look it up. The entry holds the session's bare address, so it has
 * to be forgotten before the session is freed. The keyboard-interactive login passes its session
 * and responder to the callback through two globals, so only one such login can run at a time.
 */
#include "session/answer_limit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The run's sessions and their sockets, all on one thread.
struct LimitedSession {
    LIBSSH2_SESSION* session;
    platform::socket_handle socket;
};
std::vector<LimitedSession> limited_sessions;

const LimitedSession* find_limited(LIBSSH2_SESSION* session) {
    const auto found = std::find_if(
        limited_sessions.begin(), limited_sessions.end(),
        [session](const LimitedSession& limited) { return limited.session == session; });
    // This points into the vector, so it holds only until an entry is added or erased; the callers
    // use it at once.
    return found == limited_sessions.end() ? nullptr : &*found;
}

// The responder callback has no other way to reach its session.
LIBSSH2_SESSION* typing_session = nullptr;
KbdintResponder typing_responder = nullptr;

void responder_not_counted(const char* name, int name_len, const char* instruction,
                           int instruction_len, int num_prompts,
                           const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                           LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
    const double start = platform::monotonic_seconds();
    typing_responder(name, name_len, instruction, instruction_len, num_prompts, prompts,
                     responses, abstract);
    const double typed = platform::monotonic_seconds() - start;
    // The limit is read back each time, so rounds add up: from 120000 ms, answers that took 2.5 s
    // and 4 s give 122500 and then 126500. Rounding up keeps the addition from falling short of
    // the time typed.
    libssh2_session_set_timeout(typing_session, libssh2_session_get_timeout(typing_session) +
                                                    std::lround(std::ceil(typed * 1000)));
}

}  // namespace

long answer_limit_seconds(const char* test_limit) {
    // The length is checked before strtol, so at most three digits are converted and the value
    // cannot overflow. "007" gives 7, while "0" and "121" pass here and fall back to the default
    // below.
    if (!test_limit || !*test_limit || std::strlen(test_limit) > 3 ||
        std::strspn(test_limit, "0123456789") != std::strlen(test_limit))
        return answer_limit_default_seconds;
    const long seconds = std::strtol(test_limit, nullptr, 10);
    if (seconds < 1 || seconds > answer_limit_default_seconds) return answer_limit_default_seconds;
    return seconds;
}

long run_answer_limit_seconds(long chosen_seconds) {
    if (chosen_seconds > 0) return chosen_seconds;
    return answer_limit_seconds(std::getenv("KESTRIX_TEST_TIMEOUT_SECONDS"));
}

void limit_answer_time(LIBSSH2_SESSION* session, platform::socket_handle socket, long seconds) {
    // Dropping an older entry first keeps one per session, so a second call replaces the socket.
    forget_answer_limit(session);
    limited_sessions.push_back({session, socket});
    libssh2_session_set_timeout(session, seconds * 1000);
}

void forget_answer_limit(LIBSSH2_SESSION* session) {
    std::erase_if(limited_sessions,
                  [session](const LimitedSession& limited) { return limited.session == session; });
}

void give_up_connection(LIBSSH2_SESSION* session) {
    const LimitedSession* limited = find_limited(session);
    if (limited) platform::shut_down_socket(limited->socket);
}

void give_up_if_silent(LIBSSH2_SESSION* session) {
    // Reads the error of the session's latest failure, so it must come before another library call
    // can replace it.
    if (libssh2_session_last_errno(session) == LIBSSH2_ERROR_TIMEOUT) give_up_connection(session);
}

platform::socket_handle session_socket(LIBSSH2_SESSION* session) {
    const LimitedSession* limited = find_limited(session);
    return limited ? limited->socket : platform::invalid_socket;
}

int keyboard_interactive_with_typing_excluded(LIBSSH2_SESSION* session, const char* user,
                                              unsigned int user_len, KbdintResponder responder) {
    const long limit = libssh2_session_get_timeout(session);
    typing_session = session;
    typing_responder = responder;
    const int result =
        libssh2_userauth_keyboard_interactive_ex(session, user, user_len, responder_not_counted);
    // Put back whatever the result, so the time spent typing lengthens this login alone and not
    // the calls after it.
    libssh2_session_set_timeout(session, limit);
    return result;
}
