/*
 * Opens further SFTP streams for one file while a copy is running, and does the waiting, timing
 * out and closing for them. Opener takes each session through opening a channel, opening the file
 * and, where a ReopenCheck wants it, an FSTAT; a call that would block is repeated at the next
 * step. This relies on the sessions being non-blocking, which NonBlocking arranges for as long as
 * it lives. Finished opens join Streams, and channels or handles without a stream go to its spare
 * lists, so that its destructor closes both. Waiter sleeps on the sessions' sockets and turns a
 * long silence into a timeout.
 */
#include "streams/stream_loop.h"

#include <algorithm>
#include <cstdio>

#include "messages/connection_watch.h"
#include "messages/failure_reason.h"
#include "messages/visible_text.h"
#include "platform/platform.h"
#include "session/answer_limit.h"
#include "streams/reopen_check.h"

Streams::~Streams() {
    // Handles go before the channels they were opened on: the spare handles belong to channels in
    // the spare list, which is shut down last.
    for (LIBSSH2_SFTP_HANDLE* handle : spare_handles) libssh2_sftp_close_handle(handle);
    for (Stream& stream : list) {
        if (stream.handle && stream.own_handle) {
            // If the session's last call timed out, its socket is shut down first, so this close
            // does not wait the whole limit again. A close that times out itself is caught the
            // same way before the channel's shutdown.
            give_up_if_silent(stream.session);
            libssh2_sftp_close_handle(stream.handle);
        }
        if (stream.own_channel) {
            give_up_if_silent(stream.session);
            libssh2_sftp_shutdown(stream.sftp);
        }
    }
    for (LIBSSH2_SFTP* sftp : spare) libssh2_sftp_shutdown(sftp);
}

NonBlocking::NonBlocking(std::vector<LIBSSH2_SESSION*> sessions) : sessions_(std::move(sessions)) {
    for (LIBSSH2_SESSION* session : sessions_) libssh2_session_set_blocking(session, 0);
}

NonBlocking::~NonBlocking() {
    // Sets blocking mode whatever the mode was before, so that later calls wait for their answers
    // instead of returning LIBSSH2_ERROR_EAGAIN.
    for (LIBSSH2_SESSION* session : sessions_) libssh2_session_set_blocking(session, 1);
}

// Needs at least one session, since the limit is read from the first and then applied to all. The
// library keeps it in milliseconds; here it is in seconds, and 0 means no limit.
Waiter::Waiter(std::vector<LIBSSH2_SESSION*> sessions)
    : sessions_(std::move(sessions)),
      received_(bytes_received()),
      last_move_(platform::monotonic_seconds()),
      limit_(static_cast<double>(libssh2_session_get_timeout(sessions_.front())) / 1000) {}

void Waiter::moved() { last_move_ = platform::monotonic_seconds(); }

// A stop ends the run within two seconds whatever the server does; this
// leaves the rest of them for closing the copy and the connections.
constexpr double stop_seconds = 1.5;

void Waiter::stop() {
    // Only the first call sets the end, so repeated stops cannot push it back.
    if (stop_ends_ == 0) stop_ends_ = platform::monotonic_seconds() + stop_seconds;
}

bool Waiter::stop_is_over() const {
    return stop_ends_ > 0 && platform::monotonic_seconds() > stop_ends_;
}

bool Waiter::wait() {
    if (stop_is_over()) return false;
    const std::uint64_t received = bytes_received();
    // Bytes have come in since the last look, so the caller gets to try its calls again before any
    // sleep. This does not restart the silence clock; only moved() does.
    if (received != received_) {
        received_ = received;
        return true;
    }
    if (limit_ > 0 && platform::monotonic_seconds() - last_move_ > limit_) {
        // A non-blocking call returns EAGAIN and does not time out by itself, so the timeout is
        // recorded by hand. give_up_if_silent acts on exactly this error, and later messages
        // report it too.
        for (LIBSSH2_SESSION* session : sessions_) {
            libssh2_session_set_last_error(session, LIBSSH2_ERROR_TIMEOUT,
                                           "Timed out waiting for the server");
            give_up_if_silent(session);
        }
        return false;
    }
    // Answers come in to be read; a packet the socket would not take yet
    // waits for it to take more.
    std::vector<platform::SocketWait> waits;
    for (LIBSSH2_SESSION* session : sessions_) {
        const platform::socket_handle socket = session_socket(session);
        if (socket == platform::invalid_socket) continue;
        const int directions = libssh2_session_block_directions(session);
        waits.push_back({socket, true, (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0});
    }
    // Short enough to notice a signal held meanwhile, and the stop's end.
    platform::wait_for_sockets(waits, 100);
    return true;
}

void say_fewer_streams(std::size_t count, const char* why, const std::string& reason) {
    std::fprintf(stderr, "Copying over %zu stream%s: the server %s (%s)\n", count,
                 count == 1 ? "" : "s", why, visible_text(reason).c_str());
}

std::string sftp_reason_text(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
    const unsigned long status = libssh2_sftp_last_error(sftp);
    // Status 0 means the SFTP layer holds no error of its own, so the reason has to come from the
    // session.
    if (status != 0) return sftp_status_text(status);
    return session_reason_text(session);
}

bool set_remote_size(LIBSSH2_SFTP* sftp, const std::string& path, std::uint64_t size) {
    const auto length = static_cast<unsigned int>(path.size());
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    attributes.flags = LIBSSH2_SFTP_ATTR_SIZE;
    attributes.filesize = size;
    if (libssh2_sftp_stat_ex(sftp, path.c_str(), length, LIBSSH2_SFTP_SETSTAT, &attributes) != 0)
        return false;
    // A successful SETSTAT is not taken as proof: the size is read back, and the reply must both
    // carry a size and match it.
    LIBSSH2_SFTP_ATTRIBUTES found{};
    return libssh2_sftp_stat_ex(sftp, path.c_str(), length, LIBSSH2_SFTP_STAT, &found) == 0 &&
           (found.flags & LIBSSH2_SFTP_ATTR_SIZE) && found.filesize == size;
}

LIBSSH2_SFTP_HANDLE* open_again(LIBSSH2_SFTP* sftp, const std::string& path, unsigned long flags) {
    return libssh2_sftp_open_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()), flags,
                                0, LIBSSH2_SFTP_OPENFILE);
}

namespace {

bool would_block(LIBSSH2_SESSION* session) {
    return libssh2_session_last_errno(session) == LIBSSH2_ERROR_EAGAIN;
}

}  // namespace

std::size_t streams_on(const Streams& streams, LIBSSH2_SESSION* session) {
    return static_cast<std::size_t>(
        std::count_if(streams.list.begin(), streams.list.end(),
                      [session](const Stream& stream) { return stream.session == session; }));
}

bool all_confirmed(const Streams& streams) {
    return std::all_of(streams.list.begin(), streams.list.end(),
                       [](const Stream& stream) {
                           // A broken stream is left out, since bytes it was given but never had
                           // confirmed would otherwise keep the drain from ending.
                           return stream.broken || stream.given <= stream.done;
                       });
}

std::uint64_t confirmed_end(const Streams& streams) {
    std::uint64_t end = 0;
    for (const Stream& stream : streams.list)
        if (stream.pieces > 0) end = std::max(end, stream.piece.offset + stream.done);
    return end;
}

// check may be null, and files are then opened without asking. It is not owned and must outlive
// the Opener.
Opener::Opener(const std::vector<LIBSSH2_SESSION*>& sessions, std::string path,
               unsigned long flags, ReopenCheck* check)
    : opens_(sessions.size()), path_(std::move(path)), flags_(flags), check_(check) {
    std::transform(sessions.begin(), sessions.end(), opens_.begin(),
                   [](LIBSSH2_SESSION* session) { return Open{session}; });
}

std::size_t Opener::opening() const {
    return static_cast<std::size_t>(std::count_if(
        opens_.begin(), opens_.end(), [](const Open& open) { return open.under_way; }));
}

bool Opener::has_room(const Open& open, const Streams& streams) const {
    return !open.under_way &&
           std::find(refused_channels_.begin(), refused_channels_.end(), open.session) ==
               refused_channels_.end() &&
           (most_per_session_ == 0 || streams_on(streams, open.session) < most_per_session_);
}

// True once no open is under way and none will be started: the run is stopping, the server
// refused, enough streams exist, or no session has room.
bool Opener::settled(const Streams& streams) const {
    return !busy() && (stopping_ || refused_ || streams.list.size() >= wanted_ ||
                       std::none_of(opens_.begin(), opens_.end(), [&](const Open& open) {
                           return has_room(open, streams);
                       }));
}

// The session with the fewest streams that has no open under way and room
// for one more.
Opener::Open* Opener::next_free(const Streams& streams) {
    Open* best = nullptr;
    std::size_t fewest = 0;
    for (Open& open : opens_) {
        if (!has_room(open, streams)) continue;
        const std::size_t count = streams_on(streams, open.session);
        // On a tie the earlier session stays: with 2, 1 and 1 streams the second is chosen.
        if (!best || count < fewest) {
            best = &open;
            fewest = count;
        }
    }
    return best;
}

bool Opener::step(Streams& streams) {
    bool moved = false;
    // The call stands before "|| moved" so that it runs for each open under way, even after one
    // has moved.
    for (Open& open : opens_)
        if (open.under_way) moved = step_one(open, streams) || moved;
    for (;;) {
        // Opens under way count towards the goal: with 4 wanted, 2 streams and 1 opening, one more
        // is started.
        if (stopping_ || refused_ || streams.list.size() + opening() >= wanted_) return moved;
        Open* open = next_free(streams);
        if (!open) return moved;
        open->under_way = true;
        moved = step_one(*open, streams) || moved;
    }
}

void Opener::abandon(Streams& streams) {
    stopping_ = true;
    for (Open& open : opens_) {
        if (!open.under_way) continue;
        // This takes the connection from any stream already running on the same session too;
        // sessions without an open under way are left alone.
        give_up_connection(open.session);
        // On a connection given up the calls fail at once, freeing the
        // state of the open under way.
        if (!open.sftp) open.sftp = libssh2_sftp_init(open.session);
        if (open.sftp) {
            if (LIBSSH2_SFTP_HANDLE* handle = open_again(open.sftp, path_, flags_))
                libssh2_sftp_close_handle(handle);
            streams.spare.push_back(open.sftp);
        }
        open = Open{open.session};
    }
}

// Does the next step of one open: channel, then file, then check. False means the call would block
// and must be repeated; true means something changed, a refusal included.
bool Opener::step_one(Open& open, Streams& streams) {
    if (!open.sftp) {
        open.sftp = libssh2_sftp_init(open.session);
        if (!open.sftp) {
            if (would_block(open.session)) return false;
            // Cleared before the message, so opening() no longer counts this open. open_file
            // reports while its open is still under way and therefore subtracts 1.
            open.under_way = false;
            say_fewer_streams(streams.list.size() + opening(), "refused another channel",
                              session_reason_text(open.session));
            refused_ = true;
            refused_channels_.push_back(open.session);
            return true;
        }
    }
    return open.handle ? check_file(open, streams) : open_file(open, streams);
}

// Answers the server holds back (one channel it stopped answering) would
// keep every further stream out: after a second the check takes the bytes
// confirmed by then, and the file must hold at least those.
bool Opener::drained(const Streams& streams) {
    if (all_confirmed(streams)) return true;
    const double now = platform::monotonic_seconds();
    // A negative value means no drain has been timed yet; the first unfinished one starts the
    // clock, and later calls measure from it.
    if (drain_since_ < 0) drain_since_ = now;
    return now - drain_since_ > longest_drain;
}

bool Opener::open_file(Open& open, Streams& streams) {
    // The check is asked until it lets this open through, and cleared remembers that. Once it has
    // said open_and_check it answers wait, so asking again when open_again is repeated after
    // EAGAIN would hold this open back for good.
    if (check_ && !open.cleared) {
        const ReopenCheck::Go go = check_->ask(drained(streams), confirmed_end(streams));
        if (go == ReopenCheck::Go::wait && !(stopping_ || check_->failed())) return false;
        if (go == ReopenCheck::Go::wait) {  // no longer wanted
            check_->withdraw();
            streams.spare.push_back(open.sftp);
            join(open, streams, nullptr);
            return true;
        }
        open.cleared = true;
        open.checked = go == ReopenCheck::Go::open_and_check;
    }
    LIBSSH2_SFTP_HANDLE* handle = open_again(open.sftp, path_, flags_);
    if (!handle) {
        if (would_block(open.session)) return false;
        const std::string reason = sftp_reason_text(open.session, open.sftp);
        // The channel itself opened well, so it is kept for the destructor to shut down.
        streams.spare.push_back(open.sftp);
        say_fewer_streams(streams.list.size() + opening() - 1, "refused to open the file again",
                          reason);
        refused_ = true;
        join(open, streams, nullptr);
        return true;
    }
    if (!open.checked) {
        join(open, streams, handle);
        return true;
    }
    // Keeping the handle makes step_one go to check_file from now on. The result of this first try
    // is ignored, because opening the file already counts as movement.
    open.handle = handle;
    check_file(open, streams);
    return true;
}

// The FSTAT of the checked handle; a file found cut short gets no further
// stream, and the copy goes on over the first from what the file holds.
bool Opener::check_file(Open& open, Streams& streams) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const int result = libssh2_sftp_fstat_ex(open.handle, &attributes, 0);
    if (result == LIBSSH2_ERROR_EAGAIN) return false;
    // An answer without the size flag counts as no size, the same as a failed FSTAT.
    check_->found(result == 0 && (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE),
                  attributes.filesize);
    if (!check_->failed()) {
        join(open, streams, open.handle);
        return true;
    }
    streams.spare_handles.push_back(open.handle);
    streams.spare.push_back(open.sftp);
    say_fewer_streams(1, "cut the file short when it was opened again",
                      check_->reason() + "; copying on from there");
    refused_ = true;
    join(open, streams, nullptr);
    return true;
}

// The open is over: its handle, if any, joins the streams.
void Opener::join(Open& open, Streams& streams, LIBSSH2_SFTP_HANDLE* handle) {
    // Without a handle the channel is not stored here, so the caller must have put it in the spare
    // list first; the reset below drops the last pointer to it.
    if (handle) {
        Stream stream;
        stream.session = open.session;
        stream.sftp = open.sftp;
        stream.handle = handle;
        stream.own_channel = true;
        stream.own_handle = true;
        streams.list.push_back(std::move(stream));
    }
    // A fresh Open clears the channel, the handle and the check's flags, leaving the session free
    // for another open.
    open = Open{open.session};
}
