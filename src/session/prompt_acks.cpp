#include "session/prompt_acks.h"

#include "platform/platform.h"

namespace {

using recv_function = ssize_t (*)(libssh2_socket_t, void*, std::size_t, int, void**);

// One session per run; the receive function has no other way to reach the
// library's own, which it calls.
recv_function library_recv = nullptr;
bool prompt = false;

ssize_t acknowledging_recv(libssh2_socket_t socket, void* buffer, std::size_t length, int flags,
                           void** abstract) {
    const ssize_t count = library_recv(socket, buffer, length, flags, abstract);
    if (prompt && count > 0) platform::acknowledge_now(socket);
    return count;
}

}  // namespace

void acknowledge_promptly(LIBSSH2_SESSION* session) {
    library_recv = reinterpret_cast<recv_function>(libssh2_session_callback_set2(
        session, LIBSSH2_CALLBACK_RECV, reinterpret_cast<libssh2_cb_generic*>(&acknowledging_recv)));
    prompt = true;
}

void acknowledge_as_usual() { prompt = false; }
