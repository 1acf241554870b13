// The further SSH connections of one copy (-connections:M): each to the
// address the first reached, with the same algorithms, showing the same host
// key, and logged in the same way without asking anything.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <libssh2.h>

#include "cli/settings.h"
#include "login/login_record.h"
#include "platform/platform.h"

// What the further connections must match, taken from the first once it is
// logged in.
struct FirstConnection {
    LIBSSH2_SESSION* session;
    platform::socket_handle socket;
    long limit_seconds;  // for connecting and for each answer
    LoginRecord login;
};

// One further connection: its socket and session, shut down in the driver's
// order (disconnect, free, close) when it goes.
class MoreConnection {
public:
    MoreConnection(platform::socket_handle socket, LIBSSH2_SESSION* session)
        : socket_(socket), session_(session) {}
    MoreConnection(const MoreConnection&) = delete;
    MoreConnection& operator=(const MoreConnection&) = delete;
    ~MoreConnection();
    LIBSSH2_SESSION* session() const { return session_; }
    // Once the handshake is done, the end is said to the server.
    void handshake_done() { handshaken_ = true; }

private:
    platform::socket_handle socket_;
    LIBSSH2_SESSION* session_;
    bool handshaken_ = false;
};

// What every further connection is compared with and set up from: the
// address the first reached, the host key it showed and its algorithm.
struct ConnectionModel {
    std::string address;
    std::string host_key;
    std::string host_key_method;
};

class MoreConnections {
public:
    // Opens settings.connections - 1 further connections, one after another.
    // One that cannot be opened or logged in ends the opening with one line
    // ("Copying over N connections: ..."), and the copy goes on over those
    // that were. False, after saying so, when one showed another host key:
    // then nothing may be copied.
    bool open(const FirstConnection& first, const Settings& settings);
    // The further sessions, blocking and logged in.
    std::vector<LIBSSH2_SESSION*> sessions() const;
    // One new connection like the others, after the server closed the first:
    // its session, blocking and logged in, or nullptr with why not.
    LIBSSH2_SESSION* open_again(const FirstConnection& first, const Settings& settings,
                                std::string& why);

private:
    bool open_each(const FirstConnection& first, const Settings& settings);

    ConnectionModel model_;  // taken while the first connection is open
    std::vector<std::unique_ptr<MoreConnection>> connections_;
    std::unique_ptr<MoreConnection> again_;
};
