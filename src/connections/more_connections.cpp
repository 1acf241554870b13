/*
 * Opens the further SSH connections of a copy, and later a single replacement if one is asked for.
 * MoreConnections::open must run while the first connection is alive, because it stores that
 * connection's address, host key and algorithm in model_, on which open_again relies later. Each
 * new connection passes through open_one in a fixed order: connect, handshake, host key check,
 * login. An ordinary failure leaves the copy with the connections made so far, while a different
 * host key makes open return false.
 */
#include "connections/more_connections.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "handshake/algorithms.h"
#include "handshake/handshake.h"
#include "login/repeat_login.h"
#include "messages/connection_watch.h"
#include "messages/failure_reason.h"
#include "messages/verbose.h"
#include "messages/visible_text.h"
#include "session/answer_limit.h"
#include "trust/host_key.h"

namespace {

// A different host key is kept apart from other failures because open_each goes on with fewer
// connections after a failure but gives up the copy after that.
enum class Opened { yes, failed, other_host_key };

using Model = ConnectionModel;

// The count includes the first connection, so 1 means that no further one is in use.
void say_fewer(std::size_t count, const std::string& why) {
    std::fprintf(stderr, "Copying over %zu connection%s: %s\n", count, count == 1 ? "" : "s",
                 visible_text(why).c_str());
}

// The same preferences as the first connection's, with the host key
// algorithm it agreed on first, so that the server shows the same key.
void prepare_session(LIBSSH2_SESSION* session, platform::socket_handle socket,
                     const Settings& settings, const Model& model, long limit_seconds) {
    // The preferences have to stand before the handshake, which is where both sides agree on
    // algorithms and compression.
    if (settings.compression >= 1) set_compression_preference(session, true);
    set_algorithm_preferences(session, {model.host_key_method});
    libssh2_session_set_blocking(session, 1);
    limit_answer_time(session, socket, limit_seconds);
}

// On failed, why holds the reason for the caller to print; on other_host_key it is left untouched.
// made may be filled even when the result is not yes, and dropping it closes the unfinished
// connection.
Opened open_one(int number, const FirstConnection& first, const Settings& settings,
                const Model& model, std::unique_ptr<MoreConnection>& made, std::string& why) {
    const std::string which = "connection " + std::to_string(number);
    std::string failure;
    const platform::socket_handle socket =
        platform::connect_to_host(model.address, true, static_cast<std::uint16_t>(settings.port),
                                  first.limit_seconds, failure);
    if (socket == platform::invalid_socket) {
        why = which + " could not connect (" + failure + ")";
        return Opened::failed;
    }
    platform::enable_keepalive(socket);
    LIBSSH2_SESSION* session = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
    if (!session) {
        // Nothing owns the socket until the MoreConnection below exists, so this path closes it by
        // hand.
        platform::close_socket(socket);
        why = which + " could not start an SSH session";
        return Opened::failed;
    }
    // From here on made owns socket and session, so the early returns below need no cleanup of
    // their own.
    made = std::make_unique<MoreConnection>(socket, session);
    prepare_session(session, socket, settings, model, first.limit_seconds);
    std::string server_start;
    const int handshake = perform_handshake(session, socket, server_start);
    if (handshake != 0) {
        why = "the SSH handshake of " + which + " failed (" +
              handshake_failure_text(session, handshake) + ")";
        return Opened::failed;
    }
    made->handshake_done();
    // Compared before the login, so that no password is sent to a server that shows another key.
    if (!verify_same_host_key(session, model.host_key, number, settings))
        return Opened::other_host_key;
    std::string reason;
    if (!log_in_again(session, settings, first.login, reason)) {
        why = "the login of " + which + " failed (" + reason + ")";
        return Opened::failed;
    }
    // Only now: a connection that was refused says nothing about the first.
    keep_disconnect_message(session);
    watch_connection(session);
    return Opened::yes;
}

}  // namespace

MoreConnection::~MoreConnection() {
    // The calls that take the session must come before it is freed, and the socket closes last
    // because the disconnect message still goes out over it. Without a finished handshake no such
    // message is sent.
    give_up_if_silent(session_);
    if (handshaken_)
        libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION,
                                      "Normal Shutdown, Thank you for playing", "");
    forget_answer_limit(session_);
    libssh2_session_free(session_);
    platform::close_socket(socket_);
}

bool MoreConnections::open(const FirstConnection& first, const Settings& settings) {
    const char* method = libssh2_session_methods(first.session, LIBSSH2_METHOD_HOSTKEY);
    // Taken even when no further connection is wanted, since open_again needs it after the first
    // one has closed.
    model_ = {platform::peer_address(first.socket), shown_host_key(first.session),
              method ? method : ""};
    if (settings.connections <= 1) return true;
    if (!open_each(first, settings)) return false;
    if (settings.verbose > 0) print_detail("Connections", std::to_string(connections_.size() + 1));
    return true;
}

// True for every outcome but a different host key, including the case that no further connection
// could be opened.
bool MoreConnections::open_each(const FirstConnection& first, const Settings& settings) {
    const std::string unrepeatable = unrepeatable_login_text(first.login);
    if (!unrepeatable.empty()) {
        say_fewer(1, "the login " + unrepeatable);
        return true;
    }
    const Model& model = model_;
    if (model.address.empty() || model.host_key.empty()) {
        say_fewer(1, "the first connection's address or host key is not known");
        return true;
    }
    // Numbers start at 2 because the first connection is number 1. With 4 wanted and number 3
    // failing, one further connection is held and the message speaks of 2.
    for (int number = 2; number <= settings.connections; ++number) {
        std::unique_ptr<MoreConnection> made;
        std::string why;
        const Opened opened = open_one(number, first, settings, model, made, why);
        if (opened == Opened::other_host_key) return false;
        if (opened == Opened::failed) {
            // A server that turned one away (MaxStartups, a limit per
            // source) is not asked again for the rest.
            say_fewer(connections_.size() + 1, why);
            return true;
        }
        connections_.push_back(std::move(made));
    }
    return true;
}

// The pointers are borrowed: they stay valid only as long as this object keeps its connections.
std::vector<LIBSSH2_SESSION*> MoreConnections::sessions() const {
    std::vector<LIBSSH2_SESSION*> sessions(connections_.size());
    std::transform(connections_.begin(), connections_.end(), sessions.begin(),
                   [](const auto& connection) { return connection->session(); });
    return sessions;
}

// The session returned belongs to again_ and does not appear in sessions().
LIBSSH2_SESSION* MoreConnections::open_again(const FirstConnection& first,
                                             const Settings& settings, std::string& why) {
    const std::string unrepeatable = unrepeatable_login_text(first.login);
    if (!unrepeatable.empty()) {
        why = "the login " + unrepeatable;
        return nullptr;
    }
    if (model_.address.empty() || model_.host_key.empty()) {
        why = "the first connection's address or host key is not known";
        return nullptr;
    }
    // The ends of the first are no reasons for this one.
    forget_server_disconnect();
    forget_connection_end();
    std::unique_ptr<MoreConnection> made;
    const Opened opened = open_one(2, first, settings, model_, made, why);
    if (opened != Opened::yes) return nullptr;  // another host key: said, why empty
    // Replaces a connection from an earlier call, which is shut down here; its session pointer
    // must no longer be used.
    again_ = std::move(made);
    return again_->session();
}
