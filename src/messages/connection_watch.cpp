#include "messages/connection_watch.h"

#include <string>

#include "platform/platform.h"

namespace {

using recv_function = ssize_t (*)(libssh2_socket_t, void*, std::size_t, int, void**);
using send_function = ssize_t (*)(libssh2_socket_t, const void*, std::size_t, int, void**);

// The wrappers have no other way to reach the library's own functions, which
// they call; every session of the run has the same ones.
recv_function library_recv = nullptr;
send_function library_send = nullptr;
ConnectionEnd end;
std::string stage;
std::uint64_t received_bytes = 0;

void note(long result, bool received) {
    if (end.kind != ConnectionEnd::Kind::open) return;
    if (result > 0) return;
    end = connection_end_of(result, received,
                            result < 0 ? platform::socket_failure_text(result) : std::string());
}

ssize_t watching_recv(libssh2_socket_t socket, void* buffer, std::size_t length, int flags,
                      void** abstract) {
    const ssize_t count = library_recv(socket, buffer, length, flags, abstract);
    if (count > 0) received_bytes += static_cast<std::uint64_t>(count);
    note(static_cast<long>(count), true);
    return count;
}

ssize_t watching_send(libssh2_socket_t socket, const void* buffer, std::size_t length, int flags,
                      void** abstract) {
    const ssize_t count = library_send(socket, buffer, length, flags, abstract);
    note(static_cast<long>(count), false);
    return count;
}

}  // namespace

// Every session of a run (one per connection) starts with the library's own
// functions. A session watched already keeps them: wrapping the wrappers
// would make them call themselves.
void watch_connection(LIBSSH2_SESSION* session) {
    const auto recv = reinterpret_cast<recv_function>(libssh2_session_callback_set2(
        session, LIBSSH2_CALLBACK_RECV, reinterpret_cast<libssh2_cb_generic*>(&watching_recv)));
    const auto send = reinterpret_cast<send_function>(libssh2_session_callback_set2(
        session, LIBSSH2_CALLBACK_SEND, reinterpret_cast<libssh2_cb_generic*>(&watching_send)));
    if (recv != &watching_recv) library_recv = recv;
    if (send != &watching_send) library_send = send;
}

const ConnectionEnd& connection_end() { return end; }

void forget_connection_end() { end = ConnectionEnd{}; }

std::uint64_t bytes_received() { return received_bytes; }

void set_connection_stage(std::string_view words) { stage = words; }

std::string_view connection_stage() { return stage; }
