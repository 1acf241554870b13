// What the streams of one copy share while they run side by side: the
// sessions switched to non-blocking calls, the wait for the sockets when no
// stream can move, the run's answer limit, and the further channels opened
// while the copy goes on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "session/answer_limit.h"
#include "streams/stream_pieces.h"

// One SFTP channel with the file open.
struct Stream {
    LIBSSH2_SESSION* session = nullptr;
    LIBSSH2_SFTP* sftp = nullptr;
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    bool own_channel = false;  // opened here; the first stream's may be the copy's
    bool own_handle = false;   // opened here; the copy's own is closed with the copy
    bool busy = false;
    bool broken = false;       // a call failed: the stream takes no further piece
    // A stop's time ran out before the server answered all it was sent: what
    // the stream wrote may still land, so no cut back can be trusted.
    bool owing = false;
    Piece piece{};
    std::uint64_t done = 0;    // bytes of the piece the server confirmed (upload) or written (download)
    std::uint64_t given = 0;   // an upload's bytes of the piece handed to the library
    std::vector<char> data;    // an upload's piece from `dropped` on, read from the local file
    std::uint64_t dropped = 0; // bytes of the piece confirmed and dropped from `data`
    std::uint64_t bytes = 0;
    int pieces = 0;
};

// Owns the channels and handles it opened, closed in blocking mode once the
// loop is over; the copy's own stay the copy's.
class Streams {
public:
    std::vector<Stream> list;
    std::vector<LIBSSH2_SFTP*> spare;  // channels opened but not used, shut down at the end
    Streams() = default;
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;
    ~Streams();
};

// Non-blocking library calls on every session while it lives; the sessions
// block again after.
class NonBlocking {
public:
    explicit NonBlocking(std::vector<LIBSSH2_SESSION*> sessions);
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;
    ~NonBlocking();

private:
    std::vector<LIBSSH2_SESSION*> sessions_;
};

// A pass over the streams moved nothing: waits for the sockets, unless the
// pass took bytes off them that a stream called earlier in it may now use.
// Fails with LIBSSH2_ERROR_TIMEOUT set on the session once nothing has moved
// for the answer limit (and gives the connection up, so that the closing
// calls end at once). Once the copy stops, it also fails when the stop's
// time is up, whatever the server does.
class Waiter {
public:
    explicit Waiter(std::vector<LIBSSH2_SESSION*> sessions);
    void moved();
    // False when the limit or the stop's time has passed.
    bool wait();
    // From the first call on, the stop's time runs.
    void stop();
    bool stop_is_over() const;

private:
    std::vector<LIBSSH2_SESSION*> sessions_;
    std::uint64_t received_;
    double last_move_;
    double limit_;
    double stop_ends_ = 0;
};

// Repeats a non-blocking call while it would block (LIBSSH2_ERROR_EAGAIN),
// waiting for the sockets; its result, or LIBSSH2_ERROR_TIMEOUT once the
// waiter gives up, after which the session is given up too, since the
// library still holds the call's state.
template <typename Call>
long until_done(LIBSSH2_SESSION* session, Waiter& waiter, Call call) {
    for (;;) {
        const long result = call();
        if (result != LIBSSH2_ERROR_EAGAIN) {
            waiter.moved();
            return result;
        }
        if (!waiter.wait()) {
            give_up_connection(session);
            return LIBSSH2_ERROR_TIMEOUT;
        }
    }
}

// "Copying over N streams: the server WHY (REASON)".
void say_fewer_streams(std::size_t count, const char* why, const std::string& reason);
std::string sftp_reason_text(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp);

// Opens the further streams while the copy runs: an SFTP channel, then the
// file on it. The library's state for an open is the session's, so each
// session has at most one open under way; the sessions open theirs side by
// side, and each new stream goes to the session with the fewest. A refusal
// ends the opening with one line; the opens under way still finish, since
// their state would otherwise stay with the session.
class Opener {
public:
    Opener(const std::vector<LIBSSH2_SESSION*>& sessions, std::string path, unsigned long flags);
    // Streams wanted in all; never fewer than asked before.
    void want(std::size_t count) {
        if (count > wanted_) wanted_ = count;
    }
    // One step of each open under way, and the start of those wanted; a
    // stream an open finishes joins the list. True when any moved.
    bool step(Streams& streams);
    // Starts no further open; those under way still finish.
    void stop() { stopping_ = true; }
    // A stop's time is up: the opens under way are given up with their
    // connections, and what they hold is freed.
    void abandon(Streams& streams);
    bool busy() const { return opening() > 0; }
    bool refused() const { return refused_; }

private:
    struct Open {
        LIBSSH2_SESSION* session = nullptr;
        bool under_way = false;
        LIBSSH2_SFTP* sftp = nullptr;  // its channel, once started
    };
    bool step_one(Open& open, Streams& streams);
    // Opens under way; each may still add a stream.
    std::size_t opening() const;
    Open* next_free(const Streams& streams);

    std::vector<Open> opens_;  // one per session
    std::string path_;
    unsigned long flags_;
    std::size_t wanted_ = 0;
    bool refused_ = false;
    bool stopping_ = false;
};

// Opens the file once more on a channel, in blocking mode.
LIBSSH2_SFTP_HANDLE* open_again(LIBSSH2_SFTP* sftp, const std::string& path, unsigned long flags);
