#include "handshake/handshake.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "handshake/algorithm_mismatch.h"
#include "handshake/server_kexinit.h"
#include "messages/failure_reason.h"

namespace {

// A KEXINIT is at most one packet of 35000 bytes, the most libssh2 takes;
// the version line and any greeting lines before it are short.
constexpr std::size_t recorded_limit = std::size_t{64} * 1024;

using recv_function = ssize_t (*)(libssh2_socket_t, void*, std::size_t, int, void**);

// Reached through the session's abstract pointer, which libssh2 passes to
// its receive function; the previous pointer is put back afterwards.
struct Recorder {
    recv_function library_recv;
    void* saved_abstract;
    std::string* received;
};

ssize_t recording_recv(libssh2_socket_t socket, void* buffer, std::size_t length, int flags,
                       void** abstract) {
    auto* recorder = static_cast<Recorder*>(*abstract);
    *abstract = recorder->saved_abstract;
    const ssize_t count = recorder->library_recv(socket, buffer, length, flags, abstract);
    *abstract = recorder;
    std::string& received = *recorder->received;
    if (count > 0 && received.size() < recorded_limit) {
        const auto room = recorded_limit - received.size();
        const auto kept = std::min(static_cast<std::size_t>(count), room);
        received.append(static_cast<const char*>(buffer), kept);
    }
    return count;
}

// libssh2's callback setter takes and returns every kind of callback as a
// plain function pointer; it casts back to the receive type itself.
libssh2_cb_generic* set_recv(LIBSSH2_SESSION* session, libssh2_cb_generic* callback) {
    return libssh2_session_callback_set2(session, LIBSSH2_CALLBACK_RECV, callback);
}

// A server that turns a client away (OpenSSH's MaxStartups and
// PerSourcePenalties) writes one line of text instead of its version and
// closes; libssh2 keeps that line as the banner. Empty when the server's
// version line came, or the connection did not end that way.
std::string refusal_text(LIBSSH2_SESSION* session, int handshake_result) {
    if (handshake_result != LIBSSH2_ERROR_SOCKET_DISCONNECT &&
        handshake_result != LIBSSH2_ERROR_SOCKET_RECV)
        return {};
    const char* banner = libssh2_session_banner_get(session);
    if (!banner || std::strncmp(banner, "SSH-", 4) == 0) return {};
    return banner;
}

}  // namespace

int perform_handshake(LIBSSH2_SESSION* session, libssh2_socket_t socket,
                      std::string& server_start) {
    void** abstract = libssh2_session_abstract(session);
    Recorder recorder{nullptr, *abstract, &server_start};
    libssh2_cb_generic* library =
        set_recv(session, reinterpret_cast<libssh2_cb_generic*>(&recording_recv));
    recorder.library_recv = reinterpret_cast<recv_function>(library);
    *abstract = &recorder;
    const int result = libssh2_session_handshake(session, socket);
    *abstract = recorder.saved_abstract;
    set_recv(session, library);
    return result;
}

void print_handshake_reason(LIBSSH2_SESSION* session, int handshake_result,
                            const std::string& server_start, bool compression) {
    if (handshake_result == LIBSSH2_ERROR_KEX_FAILURE) {
        const std::optional<ServerProposal> proposal = parse_server_kexinit(server_start);
        const std::optional<std::string> mismatch =
            proposal ? algorithm_mismatch(*proposal, compression) : std::nullopt;
        if (mismatch) {
            print_reason(*mismatch);
            return;
        }
    }
    const std::string refusal = refusal_text(session, handshake_result);
    if (!refusal.empty()) {
        print_reason("the server refused the connection: " + refusal);
        return;
    }
    print_session_reason(session);
}

std::string handshake_failure_text(LIBSSH2_SESSION* session, int handshake_result) {
    const std::string refusal = refusal_text(session, handshake_result);
    if (!refusal.empty()) return "the server refused the connection: " + refusal;
    char* message = nullptr;
    libssh2_session_last_error(session, &message, nullptr, 0);
    return message && *message ? message : "error " + std::to_string(handshake_result);
}
