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

#include "transfer/stream_pieces.h"

// One SFTP channel with the file open.
struct Stream {
    LIBSSH2_SESSION* session = nullptr;
    LIBSSH2_SFTP* sftp = nullptr;
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    bool own_channel = false;  // opened here; the first stream's may be the copy's
    bool own_handle = false;   // opened here; the copy's own is closed with the copy
    bool busy = false;
    bool broken = false;       // a call failed: the stream takes no further piece
    Piece piece{};
    std::uint64_t done = 0;    // bytes of the piece the server confirmed (upload) or written (download)
    std::uint64_t given = 0;   // an upload's bytes of the piece handed to the library
    std::vector<char> data;    // an upload's piece, read from the local file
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
// calls end at once).
class Waiter {
public:
    explicit Waiter(std::vector<LIBSSH2_SESSION*> sessions);
    void moved();
    // False when the limit has passed.
    bool wait();

private:
    std::vector<LIBSSH2_SESSION*> sessions_;
    std::uint64_t received_;
    double last_move_;
    double limit_;
};

// "Copying over N streams: the server WHY (REASON)".
void say_fewer_streams(std::size_t count, const char* why, const std::string& reason);
std::string sftp_reason_text(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp);

// Opens the further streams one after another while the copy runs: an SFTP
// channel, then the file on it. The sessions take turns. A refusal ends the
// opening with one line; what was asked for so far is opened in full before
// the loop may end, since the library's state for an open is the session's.
class Opener {
public:
    Opener(std::vector<LIBSSH2_SESSION*> sessions, std::string path, unsigned long flags)
        : sessions_(std::move(sessions)), path_(std::move(path)), flags_(flags) {}
    // Streams wanted in all; never fewer than asked before.
    void want(std::size_t count) {
        if (count > wanted_) wanted_ = count;
    }
    // One step of the open under way, or the start of the next one wanted;
    // a stream it finishes joins the list. True when it moved.
    bool step(Streams& streams);
    // Starts no further open; the one under way still finishes.
    void stop() { stopping_ = true; }
    bool busy() const { return session_ != nullptr; }
    bool refused() const { return refused_; }

private:
    std::vector<LIBSSH2_SESSION*> sessions_;
    std::string path_;
    unsigned long flags_;
    std::size_t wanted_ = 0;
    bool refused_ = false;
    bool stopping_ = false;
    LIBSSH2_SESSION* session_ = nullptr;  // of the open under way
    LIBSSH2_SFTP* sftp_ = nullptr;        // its channel, once started
};

// Opens the file once more on a channel, in blocking mode.
LIBSSH2_SFTP_HANDLE* open_again(LIBSSH2_SFTP* sftp, const std::string& path, unsigned long flags);
