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

class ReopenCheck;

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
    std::vector<LIBSSH2_SFTP_HANDLE*> spare_handles;  // handles opened but not used, closed first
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
// their state would otherwise stay with the session. With a `check`, each
// open of the file waits for its word, and the checked one's FSTAT goes to it.
class Opener {
public:
    Opener(const std::vector<LIBSSH2_SESSION*>& sessions, std::string path, unsigned long flags,
           ReopenCheck* check = nullptr);
    // Streams wanted in all; never fewer than asked before.
    void want(std::size_t count) {
        if (count > wanted_) wanted_ = count;
    }
    // One step of each open under way, and the start of those wanted; a
    // stream an open finishes joins the list. True when any moved.
    bool step(Streams& streams);
    // At most this many streams on each session (0: no limit).
    void limit_per_session(std::size_t most) { most_per_session_ = most; }
    // Starts no further open; those under way still finish.
    void stop() { stopping_ = true; }
    // A stop's time is up: the opens under way are given up with their
    // connections, and what they hold is freed.
    void abandon(Streams& streams);
    bool busy() const { return opening() > 0; }
    bool refused() const { return refused_; }
    // Nothing under way, and nothing more will be started.
    bool settled(const Streams& streams) const;
    // Sessions that refused a channel.
    const std::vector<LIBSSH2_SESSION*>& refused_channels() const { return refused_channels_; }

private:
    struct Open {
        LIBSSH2_SESSION* session = nullptr;
        bool under_way = false;
        LIBSSH2_SFTP* sftp = nullptr;  // its channel, once started
        bool cleared = false;          // the check let the file be opened
        bool checked = false;          // and wants the FSTAT of this one's handle
        LIBSSH2_SFTP_HANDLE* handle = nullptr;  // open, its FSTAT under way
    };
    bool drained(const Streams& streams);
    bool open_file(Open& open, Streams& streams);
    bool check_file(Open& open, Streams& streams);
    void join(Open& open, Streams& streams, LIBSSH2_SFTP_HANDLE* handle);
    bool step_one(Open& open, Streams& streams);
    // Opens under way; each may still add a stream.
    std::size_t opening() const;
    Open* next_free(const Streams& streams);
    bool has_room(const Open& open, const Streams& streams) const;

    std::vector<Open> opens_;  // one per session
    std::string path_;
    unsigned long flags_;
    ReopenCheck* check_;
    std::size_t most_per_session_ = 0;
    static constexpr double longest_drain = 1.0;  // seconds a check waits for the answers
    double drain_since_ = -1;
    std::size_t wanted_ = 0;
    bool refused_ = false;
    bool stopping_ = false;
    std::vector<LIBSSH2_SESSION*> refused_channels_;
};

// How many of the streams run on the session.
std::size_t streams_on(const Streams& streams, LIBSSH2_SESSION* session);

// No stream has bytes handed to the library that the server has not
// confirmed.
bool all_confirmed(const Streams& streams);
// The end of the bytes the server confirmed, 0 for none: pieces go out
// lowest first, so the highest is the end of some stream's latest piece.
std::uint64_t confirmed_end(const Streams& streams);

// Sets the size of the file by name and STATs it to see that it took: some
// servers (Erlang/OTP's) answer a SETSTAT of the size with OK and keep the
// file as it was. Blocking.
bool set_remote_size(LIBSSH2_SFTP* sftp, const std::string& path, std::uint64_t size);

// Opens the file once more on a channel, in blocking mode.
LIBSSH2_SFTP_HANDLE* open_again(LIBSSH2_SFTP* sftp, const std::string& path, unsigned long flags);
