#include "streams/streams.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <libssh2_sftp.h>

#include "copy/verification.h"
#include "messages/failure_reason.h"
#include "messages/progress_lines.h"
#include "messages/verbose.h"
#include "partials/partial_notice.h"
#include "partials/source_identity.h"
#include "platform/platform.h"
#include "session/answer_limit.h"
#include "streams/reopen_check.h"
#include "streams/server_limits.h"
#include "streams/stream_loop.h"
#include "streams/stream_pieces.h"

namespace {

void print_stream_figures(const Streams& streams) {
    for (std::size_t i = 0; i < streams.list.size(); ++i)
        print_detail("Stream " + std::to_string(i + 1),
                     std::to_string(streams.list[i].bytes) + " bytes in " +
                         std::to_string(streams.list[i].pieces) + " pieces");
}

// How many streams the rest of the file can use: no more than it has pieces.
std::size_t streams_for(const Copy& copy, int wanted, std::uint64_t size) {
    const std::uint64_t pieces = piece_count(copy.resumed_at, copy.resumed_at + copy.size, size);
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, pieces)));
}

// -streams:auto adds streams up to this many.
constexpr int most_auto_streams = 8;

// The copy's own session first: the streams take turns over them.
std::vector<LIBSSH2_SESSION*> sessions_of(const Copy& copy) {
    std::vector<LIBSSH2_SESSION*> sessions{copy.session};
    sessions.insert(sessions.end(), copy.more_sessions.begin(), copy.more_sessions.end());
    return sessions;
}

// -streams:N, and at least one stream on each connection.
int streams_asked(const Copy& copy, const Settings& settings) {
    const int connections = static_cast<int>(copy.more_sessions.size()) + 1;
    return std::max(settings.streams == 0 ? 1 : settings.streams, connections);
}

ServerLimits limits_of_server(const Copy& copy) {
    const char* identification = libssh2_session_banner_get(copy.session);
    return limits_of(identification ? identification : "");
}

// A server known to close the connection when asked for more channels than
// it allows gets no more than that on each connection, said in one line.
std::size_t within_server_limits(const Copy& copy, std::size_t wanted, Opener& opener) {
    const ServerLimits limits = limits_of_server(copy);
    if (limits.most_channels == 0) return wanted;
    opener.limit_per_session(limits.most_channels);
    const std::size_t most = limits.most_channels * (copy.more_sessions.size() + 1);
    if (wanted <= most) return wanted;
    std::fprintf(stderr, "Copying over %zu streams: %s allows %zu channels per connection\n",
                 most, limits.server, limits.most_channels);
    return most;
}

// Whether a stream's call, or the local file, failed; either was said at once.
struct Failure {
    long code = 0;       // the failed call's
    bool local = false;
    bool failed() const { return code < 0 || local; }
};

// The first failure is said at once, while the library still holds its
// reason; the other streams then stop.
void fail_stream(Copy& copy, Stream& stream, long code, Failure& failure, bool upload) {
    stream.busy = false;
    stream.broken = true;
    if (failure.failed()) return;
    failure.code = code;
    clear_meter(copy.meter);
    std::printf(upload ? "libssh2_sftp_write failed with code %d\n"
                       : "libssh2_sftp_read with code %d\n",
                static_cast<int>(code));
    print_sftp_reason(stream.session, stream.sftp, copy.remote_name);
}

// The loop is over once no stream is busy, no open is under way and no
// piece is left to hand out.
bool finished(const Streams& streams, const Opener& opener, bool nothing_left) {
    return nothing_left && !opener.busy() &&
           std::none_of(streams.list.begin(), streams.list.end(),
                        [](const Stream& stream) { return stream.busy; });
}

// A stop's time is up: the streams still owed answers, and the channel
// opens under way, are given up with their connections.
void give_up_owing(Streams& streams, Opener& opener) {
    for (Stream& stream : streams.list) {
        if (!stream.busy) continue;
        stream.busy = false;
        stream.owing = true;
        give_up_connection(stream.session);
    }
    opener.abandon(streams);
}

// The end of a pass over the streams: one that moved nothing waits for the
// sockets, and a wait that reaches the answer limit fails the busy streams.
void end_pass(Copy& copy, Streams& streams, Opener& opener, Waiter& waiter, bool moved,
              Failure& failure, bool upload) {
    if (moved) {
        waiter.moved();
        return;
    }
    // A copy that -limit holds back is not a silent server: it sleeps, and
    // the answer limit counts from then on.
    if (copy.pace.overdrawn()) {
        copy.pace.rest();
        waiter.moved();
        return;
    }
    if (waiter.wait()) return;
    if (waiter.stop_is_over()) return give_up_owing(streams, opener);
    for (Stream& stream : streams.list)
        if (stream.busy) fail_stream(copy, stream, LIBSSH2_ERROR_TIMEOUT, failure, upload);
}

bool owing(const Streams& streams) {
    return std::any_of(streams.list.begin(), streams.list.end(),
                       [](const Stream& stream) { return stream.owing; });
}

// Every byte below the prefix is in place: the pieces completed, and the
// confirmed start of each piece under way.
std::uint64_t unbroken_prefix(DonePieces done, const Streams& streams) {
    for (const Stream& stream : streams.list)
        if (stream.piece.length > 0 && stream.done < stream.piece.length)
            done.add({stream.piece.offset, stream.done});
    return done.prefix();
}

// The same without copying the pieces, for -verify:1 on every pass: the
// completed prefix and the start of the piece that continues it.
std::uint64_t in_place_prefix(const DonePieces& done, const Streams& streams) {
    const auto next = std::find_if(streams.list.begin(), streams.list.end(),
                                   [&](const Stream& stream) {
                                       return stream.piece.length > 0 &&
                                              stream.piece.offset == done.prefix();
                                   });
    if (next == streams.list.end()) return done.prefix();
    return done.prefix() + std::min(next->done, next->piece.length);
}

// A server that closes the connection when it refuses a channel past its
// limit has every further channel opened before any data is written, so
// that the connection it closes loses nothing: the streams on a further
// connection that refused one are dropped, and the copy goes on over the
// others. False when the copy's own refused one: then `copy.again_over`
// says how many streams it had opened there, and no stream may write.
bool open_before_writing(Copy& copy, Streams& streams, Opener& opener, Waiter& waiter) {
    while (!opener.settled(streams))
        if (!opener.step(streams) && !waiter.wait()) break;
    for (LIBSSH2_SESSION* session : opener.refused_channels()) {
        if (session == copy.session) {
            copy.again_over = streams_on(streams, session);
            for (Stream& stream : streams.list) stream.broken = true;
            return false;
        }
        for (Stream& stream : streams.list) {
            if (stream.session != session) continue;
            if (stream.own_handle) streams.spare_handles.push_back(stream.handle);
            if (stream.own_channel) streams.spare.push_back(stream.sftp);
            stream.session = nullptr;
        }
        streams.list.erase(std::remove_if(streams.list.begin(), streams.list.end(),
                                          [](const Stream& stream) { return !stream.session; }),
                           streams.list.end());
    }
    return true;
}

// Before the sessions block again, a packet the socket did not take in full
// is finished by the call that started it: every later call of the session
// would wait behind it. A download's reads past its pieces are dropped. A
// stop whose time runs out meanwhile gives up the connections still sending.
bool settle(Streams& streams, Waiter& waiter, bool download) {
    std::vector<char> scratch(download ? 32768 : 0);
    for (;;) {
        bool pending = false;
        for (Stream& stream : streams.list) {
            if (stream.broken ||
                !(libssh2_session_block_directions(stream.session) & LIBSSH2_SESSION_BLOCK_OUTBOUND))
                continue;
            pending = true;
            unsigned int window = 0;
            libssh2_channel_receive_window_adjust2(libssh2_sftp_get_channel(stream.sftp), 0, 0,
                                                   &window);
            if (download) libssh2_sftp_read(stream.handle, scratch.data(), scratch.size());
        }
        if (!pending) return true;
        if (waiter.wait()) continue;
        if (waiter.stop_is_over())
            for (Stream& stream : streams.list)
                if (libssh2_session_block_directions(stream.session) &
                    LIBSSH2_SESSION_BLOCK_OUTBOUND) {
                    stream.owing = true;
                    give_up_connection(stream.session);
                }
        return false;
    }
}

// While the streams write, the partial file may hold gaps, so its record is
// emptied: a run cut off where nothing can put the file in order (a lost
// connection, SIGKILL) leaves a partial file that -resume:1 starts afresh
// instead of continuing. The record is put back once the file holds an
// unbroken prefix.
// The record holds the source's identity, which this run wrote or checked.
class RemoteRecordHold {
public:
    RemoteRecordHold(LIBSSH2_SFTP* sftp, const std::string& path, std::string text)
        : sftp_(sftp), path_(path), text_(std::move(text)) {}
    bool held() const { return held_; }
    // A server that keeps the record's bytes through a SETSTAT of its size
    // has it emptied by an open that truncates.
    bool hold() {
        held_ = set_remote_size(sftp_, path_, 0) || empty_by_open();
        return held_;
    }
    // Through each channel that did not fail, in turn, with the sessions
    // not blocking.
    bool restore(const Streams& streams, Waiter& waiter) const {
        return std::any_of(streams.list.begin(), streams.list.end(), [&](const Stream& stream) {
            return !stream.broken && restore_through(stream, waiter);
        });
    }

private:
    bool empty_by_open() const {
        if (libssh2_sftp_last_error(sftp_) == LIBSSH2_FX_PERMISSION_DENIED) return false;
        LIBSSH2_SFTP_HANDLE* handle =
            open_again(sftp_, path_, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_TRUNC);
        return handle && libssh2_sftp_close_handle(handle) == 0;
    }

    bool restore_through(const Stream& stream, Waiter& waiter) const {
        LIBSSH2_SFTP_HANDLE* handle = nullptr;
        until_done(stream.session, waiter, [&] {
            handle = open_again(stream.sftp, path_, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_TRUNC);
            return handle ? 0L : static_cast<long>(libssh2_session_last_errno(stream.session));
        });
        if (!handle) return false;
        std::size_t written = 0;
        while (written < text_.size()) {
            const long result = until_done(stream.session, waiter, [&] {
                return static_cast<long>(libssh2_sftp_write(handle, text_.data() + written,
                                                            text_.size() - written));
            });
            if (result <= 0) break;
            written += static_cast<std::size_t>(result);
        }
        const long closed = until_done(stream.session, waiter, [&] {
            return static_cast<long>(libssh2_sftp_close_handle(handle));
        });
        // A close given up is called once more: on the connection given up
        // it fails at once and frees the handle.
        if (closed == LIBSSH2_ERROR_TIMEOUT) libssh2_sftp_close_handle(handle);
        return closed == 0 && written == text_.size();
    }

    LIBSSH2_SFTP* sftp_;
    std::string path_;
    std::string text_;
    bool held_ = false;
};

// The same for a download's local partial file.
class LocalRecordHold {
public:
    explicit LocalRecordHold(const std::string& path) : path_(path) {}
    bool held() const { return held_; }
    bool hold() {
        if (!platform::read_small_local_file(path_, identity_record_limit, text_)) return false;
        const int fd = platform::open_existing_file(path_.c_str(), true);
        held_ = fd >= 0 && platform::cut_local(fd, 0);
        if (fd >= 0) held_ = platform::close_local(fd) && held_;
        return held_;
    }
    bool restore() const {
        const int fd = platform::open_existing_file(path_.c_str(), true);
        if (fd < 0) return false;
        const bool written = platform::write_local_at(fd, text_.data(), text_.size(), 0);
        return platform::close_local(fd) && written;
    }

private:
    std::string path_;
    std::string text_;
    bool held_ = false;
};

// For -report:json: the streams the copy ran over, and the connections
// they used.
void count_streams(Copy& copy, const Streams& streams) {
    std::vector<LIBSSH2_SESSION*> sessions;
    for (const Stream& stream : streams.list)
        if (std::find(sessions.begin(), sessions.end(), stream.session) == sessions.end())
            sessions.push_back(stream.session);
    copy.streams_used = static_cast<int>(streams.list.size());
    copy.connections_used = static_cast<int>(sessions.size());
}

// ---- downloads ----

// Each stream reads one long range of the file, so that its read-ahead runs
// on undisturbed; a stream that ends its range takes the next not begun.
constexpr std::uint64_t min_range = 4 << 20;

std::uint64_t range_size(const Copy& copy, std::size_t streams) {
    return std::max(min_range, (copy.size + streams - 1) / streams);
}

// The library's read-ahead on each download channel grows with the link;
// 8 channels held up to 37 MiB at 200 ms, 4 held 29 MiB and were as fast.
constexpr int most_download_streams = 4;

int download_streams(const Copy& copy, const Settings& settings) {
    const int asked = streams_asked(copy, settings);
    if (asked <= most_download_streams) return asked;
    std::fprintf(stderr, "Copying over %d streams: a download uses at most %d\n",
                 most_download_streams, most_download_streams);
    return most_download_streams;
}

// The library holds a stream's answers that come out of order until the
// read reaches them, up to all its read-ahead (up to 32 MiB a channel): the
// streams share this much, so that held and reordered answers keep the copy
// within 48 MiB (4 streams peaked at 66 MiB without it).
constexpr std::size_t shared_read_ahead = 24 << 20;

void share_read_ahead(const Streams& streams) {
    for (const Stream& stream : streams.list)
        libssh2_sftp_read_ahead_limit(stream.handle, shared_read_ahead / streams.list.size());
}

void start_range(Stream& stream, Piece piece) {
    libssh2_sftp_seek64(stream.handle, piece.offset);
    stream.piece = piece;
    stream.done = 0;
    stream.busy = piece.length > 0;
    ++stream.pieces;
}

struct Download {
    Copy& copy;
    PieceQueue queue;
    DonePieces done;
    Failure failure;
    std::vector<char> buffer;
};

// One read call on a busy stream; its bytes go to their place in the local
// file at once. A read that finds the end of the file before the range's end
// cuts the range there: the file is shorter than its size said.
bool read_step(Download& run, Stream& stream) {
    Copy& copy = run.copy;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(run.buffer.size(), stream.piece.length - stream.done));
    if (!copy.pace.may_move(want)) return false;
    const ssize_t result = libssh2_sftp_read(stream.handle, run.buffer.data(), want);
    copy.pace.unused(result > 0 ? want - static_cast<std::size_t>(result) : want);
    if (result == LIBSSH2_ERROR_EAGAIN) return false;
    if (result < 0) {
        fail_stream(copy, stream, static_cast<long>(result), run.failure, false);
        return true;
    }
    note_in_flight(copy.in_flight, stream.handle);
    if (result == 0) {
        run.queue.stop();
        stream.piece.length = stream.done;
    } else if (!platform::write_local_at(copy.local, run.buffer.data(),
                                         static_cast<std::size_t>(result),
                                         stream.piece.offset + stream.done)) {
        copy.disk_full = platform::is_disk_full(errno);
        report_local_failure(copy, "writing local file");
        stream.busy = false;
        run.failure.local = true;
        return true;
    }
    stream.done += static_cast<std::uint64_t>(result);
    stream.bytes += static_cast<std::uint64_t>(result);
    copy.total += static_cast<std::uint64_t>(result);
    if (stream.done == stream.piece.length) {
        stream.busy = false;
        run.done.add(stream.piece);
    }
    return true;
}

bool stopping(const Download& run) {
    return run.failure.failed() || platform::ending_signal_pending();
}

// Every range, read by whichever stream is free, until all are in place or
// one stream fails.
void read_ranges(Download& run, Streams& streams, Opener& opener, Waiter& waiter) {
    for (;;) {
        bool moved = false;
        share_read_ahead(streams);
        for (std::size_t i = 0; i < streams.list.size(); ++i) {
            Stream& stream = streams.list[i];
            if (!stream.busy && !stream.broken && !stopping(run) && !run.queue.empty())
                start_range(stream, run.queue.next());
            // A read stops where it is: what it read is in place.
            if (stopping(run)) stream.busy = false;
            if (stream.busy) moved = read_step(run, stream) || moved;
        }
        if (stopping(run)) waiter.stop();
        if (stopping(run) || run.queue.empty()) opener.stop();
        moved = opener.step(streams) || moved;
        update_meter(run.copy.meter, run.copy.total);
        hash_up_to(run.copy, in_place_prefix(run.done, streams));
        if (finished(streams, opener, stopping(run) || run.queue.empty())) return;
        end_pass(run.copy, streams, opener, waiter, moved, run.failure, false);
    }
}

// After the ranges, the rest of a file that grew since its size was read,
// as one stream reads to the end.
bool read_to_the_end(Copy& copy, Stream& first, std::uint64_t offset, Failure& failure) {
    libssh2_sftp_seek64(first.handle, offset);
    std::vector<char> buffer(copy.chunk);
    ssize_t result;
    while ((result = read_at_pace(copy.pace, first.handle, buffer.data(), copy.chunk)) > 0) {
        if (!platform::write_local_at(copy.local, buffer.data(), static_cast<std::size_t>(result),
                                      offset)) {
            copy.disk_full = platform::is_disk_full(errno);
            report_local_failure(copy, "writing local file");
            failure.local = true;
            return false;
        }
        offset += static_cast<std::uint64_t>(result);
        first.bytes += static_cast<std::uint64_t>(result);
        copy.total += static_cast<std::uint64_t>(result);
        update_meter(copy.meter, copy.total);
    }
    if (result < 0) fail_stream(copy, first, static_cast<long>(result), failure, false);
    return result == 0;
}

// ---- uploads ----

// What a stream hands the library beyond what the server has confirmed: the
// server's window (2 MiB for OpenSSH) is what can be in flight, and a stop
// waits for the answers to all of it. The library copies what it is handed,
// and the stream holds it too (8 streams peaked at 41 MiB with 12 MiB
// shared among them): 8 MiB shared keeps the copy well within 48 MiB.
constexpr std::uint64_t most_given = 2 << 20;

std::uint64_t given_per_stream(std::size_t streams) {
    return std::min<std::uint64_t>(most_given, (8 << 20) / streams);
}

struct Upload {
    Copy& copy;
    PieceQueue queue;
    DonePieces done;
    Failure failure;
    std::uint64_t give;  // beyond the confirmed bytes, per stream
    ReopenCheck& check;
    std::uint64_t piece;  // the pieces' size
    bool gone_on = false;  // from what a file cut short still held
};

// Reads the piece's bytes up to `upto` (counted from the piece's start) from
// the local file, behind those the stream holds; a local file that ends
// early cuts the piece there. False after saying why.
bool fill(Upload& run, Stream& stream, std::uint64_t upto) {
    const std::uint64_t held = stream.dropped + stream.data.size();
    if (upto <= held) return true;
    const std::size_t want = static_cast<std::size_t>(upto - held);
    const std::size_t before = stream.data.size();
    stream.data.resize(before + want);
    const long count = platform::read_local_at(run.copy.local, stream.data.data() + before, want,
                                               stream.piece.offset + held);
    if (count < 0) {
        report_local_failure(run.copy, "reading local file");
        run.failure.local = true;
        return false;
    }
    stream.data.resize(before + static_cast<std::size_t>(count));
    if (static_cast<std::size_t>(count) < want) {
        run.queue.stop();
        stream.piece.length = held + static_cast<std::uint64_t>(count);
    }
    return true;
}

void start_write(Stream& stream, Piece piece) {
    stream.data.clear();
    stream.dropped = 0;
    libssh2_sftp_seek64(stream.handle, piece.offset);
    stream.piece = piece;
    stream.done = stream.given = 0;
    stream.busy = piece.length > 0;
    ++stream.pieces;
}

// The next piece follows on from the one the stream has all handed to the
// library: the stream goes on with it without waiting for the answers, as
// one stream alone always does.
bool follows_on(const Upload& run, const Stream& stream) {
    return stream.busy && !run.queue.empty() && stream.given == stream.piece.length &&
           run.queue.next_offset() == stream.piece.offset + stream.piece.length;
}

void go_on_with(Stream& stream, Piece piece) {
    stream.piece.length += piece.length;
    ++stream.pieces;
}

bool stopping(const Upload& run) {
    return run.failure.failed() || platform::ending_signal_pending();
}

// No stream is given more: stopping, or a further handle is being checked.
bool holding(const Upload& run) { return stopping(run) || run.check.holding(); }

// A server that cut the file short when it was opened again: the copy goes
// on over the streams it has (the first alone, as every further open waited
// for the check) from what the file still holds.
void go_on_if_cut(Upload& run, Streams& streams) {
    if (!run.check.failed() || run.gone_on) return;
    run.gone_on = true;
    Copy& copy = run.copy;
    const std::uint64_t kept = run.check.kept();
    const std::uint64_t end = copy.resumed_at + copy.size;
    if (kept < copy.resumed_at) {
        copy.size = end - kept;
        copy.resumed_at = kept;
        copy.resumed = kept > 0;
    }
    copy.total = kept - copy.resumed_at;
    run.queue = PieceQueue(kept, end, run.piece);
    run.done = DonePieces(kept);
    for (Stream& stream : streams.list) {
        stream.busy = false;
        stream.piece = {};
        stream.done = stream.given = stream.dropped = 0;
        stream.data.clear();
    }
}

// The bytes a stream hands the library beyond those it holds go only as
// -limit allows, at most a chunk per call.
std::uint64_t paced_offer(const Upload& run, const Stream& stream, std::uint64_t wanted) {
    if (!run.copy.pace.limited() || wanted <= stream.given) return wanted;
    const std::uint64_t more = std::min<std::uint64_t>(wanted - stream.given, run.copy.chunk);
    return run.copy.pace.may_move(more) ? stream.given + more : stream.given;
}

// One write call on a busy stream. The library makes requests of all it is
// given and returns the bytes the server confirmed, in order; once stopping,
// a stream is given nothing more and ends when all it was given is
// confirmed.
bool write_step(Upload& run, Stream& stream) {
    const std::uint64_t upto = std::min(stream.piece.length, stream.done + run.give);
    if (!holding(run) && !fill(run, stream, upto)) return true;
    const std::uint64_t offer = holding(run) ? stream.given : paced_offer(run, stream, upto);
    if (offer == stream.done) {
        // Held for a check, or back by -limit with nothing in flight: the
        // stream keeps the rest of its piece and waits its turn.
        if (!stopping(run) && stream.done < stream.piece.length) return false;
        stream.busy = false;
        if (stream.done == stream.piece.length) run.done.add(stream.piece);
        return true;
    }
    const ssize_t result = libssh2_sftp_write(
        stream.handle, stream.data.data() + (stream.done - stream.dropped), offer - stream.done);
    stream.given = std::max(stream.given, offer);
    if (result == LIBSSH2_ERROR_EAGAIN || result == 0) {
        // A channel the server has ended takes the writes, but no answer
        // can come for them.
        if (libssh2_channel_eof(libssh2_sftp_get_channel(stream.sftp)) != 1) return false;
        libssh2_session_set_last_error(stream.session, LIBSSH2_ERROR_CHANNEL_CLOSED,
                                       "the server closed the SFTP channel");
        fail_stream(run.copy, stream, LIBSSH2_ERROR_CHANNEL_CLOSED, run.failure, true);
        return true;
    }
    note_in_flight(run.copy.in_flight, stream.handle);
    if (result < 0) {
        fail_stream(run.copy, stream, static_cast<long>(result), run.failure, true);
        return true;
    }
    stream.done += static_cast<std::uint64_t>(result);
    stream.bytes += static_cast<std::uint64_t>(result);
    // What the server confirmed is not needed again: dropped a quarter of
    // what the stream may hand out at a time, so each byte moves a few times.
    const std::uint64_t confirmed = stream.done - stream.dropped;
    if (confirmed >= run.give / 4) {
        stream.data.erase(stream.data.begin(),
                          stream.data.begin() + static_cast<std::ptrdiff_t>(confirmed));
        stream.dropped = stream.done;
    }
    run.copy.total += static_cast<std::uint64_t>(result);
    if (stream.done == stream.piece.length) {
        stream.busy = false;
        run.done.add(stream.piece);
    }
    return true;
}

// -streams:auto starts with one stream and adds one whenever, for two round
// trips running, the server's window limits every stream: about as many
// streams as the link holds windows, up to most_auto_streams.
class WindowWatch {
public:
    WindowWatch(bool on, double round_trip, std::size_t most)
        : on_(on), round_trip_(round_trip), every_(std::max(round_trip, 0.02)), most_(most),
          last_(platform::monotonic_seconds()) {}
    void look(const Streams& streams, std::uint64_t total, std::uint64_t give, Opener& opener) {
        const double now = platform::monotonic_seconds();
        if (!on_ || opener.busy() || opener.refused() || now - last_ < every_) return;
        const double rate = static_cast<double>(total - total_) / (now - last_);
        last_ = now;
        total_ = total;
        bound_ = window_bound(streams, rate, give) ? bound_ + 1 : 0;
        if (bound_ >= 2 && streams.list.size() < most_) {
            opener.want(streams.list.size() + 1);
            bound_ = 0;
        }
    }

private:
    bool window_bound(const Streams& streams, double rate, std::uint64_t give) const {
        for (const Stream& stream : streams.list) {
            if (!stream.busy) return false;
            // The library does not keep the window the server first granted
            // (0 then): what the stream may hand out stands in for it.
            unsigned long granted = 0;
            libssh2_channel_window_write_ex(libssh2_sftp_get_channel(stream.sftp), &granted);
            const std::uint64_t most = granted > 0 ? std::min<std::uint64_t>(granted, give) : give;
            if (!window_limits(stream.given - stream.done, most,
                               rate / static_cast<double>(streams.list.size()), round_trip_))
                return false;
        }
        return true;
    }

    bool on_;
    double round_trip_;
    double every_;  // between looks: a round trip, but not so often as to see no rate
    std::size_t most_;
    double last_;
    std::uint64_t total_ = 0;
    int bound_ = 0;
};

void write_pieces(Upload& run, Streams& streams, Opener& opener, Waiter& waiter,
                  WindowWatch& watch) {
    for (;;) {
        bool moved = false;
        go_on_if_cut(run, streams);
        for (std::size_t i = 0; i < streams.list.size(); ++i) {
            Stream& stream = streams.list[i];
            if (!stream.busy && !stream.broken && !holding(run) && !run.queue.empty())
                start_write(stream, run.queue.next());
            if (!holding(run) && follows_on(run, stream)) go_on_with(stream, run.queue.next());
            if (stream.busy) moved = write_step(run, stream) || moved;
        }
        if (stopping(run)) waiter.stop();
        if (stopping(run) || run.queue.empty()) opener.stop();
        moved = opener.step(streams) || moved;
        run.give = given_per_stream(streams.list.size());
        watch.look(streams, run.copy.total, run.give, opener);
        update_meter(run.copy.meter, run.copy.total);
        hash_up_to(run.copy, in_place_prefix(run.done, streams));
        if (finished(streams, opener, stopping(run) || run.queue.empty())) return;
        end_pass(run.copy, streams, opener, waiter, moved, run.failure, true);
    }
}

// Closes the handles opened here all at once, one round trip for all; the
// copy's own is closed with the copy. For an upload that completed every
// write's answer is in, so a failed close is the server's word that the file
// is not as written; the first is said (`say`). False when any failed. When the wait gives up,
// the handles left are closed with the streams, at once on the connections
// given up; those a stop's end leaves are owed answers.
bool close_own_handles(Copy& copy, Streams& streams, Waiter& waiter, bool say) {
    bool closed = true;
    for (bool pending = true; pending;) {
        pending = false;
        bool moved = false;
        for (Stream& stream : streams.list) {
            if (!stream.own_handle || !stream.handle) continue;
            const int result = libssh2_sftp_close_handle(stream.handle);
            if (result == LIBSSH2_ERROR_EAGAIN) {
                pending = true;
                continue;
            }
            moved = true;
            stream.handle = nullptr;
            if (result != 0 && closed && say && !stream.broken) {
                clear_meter(copy.meter);
                std::fputs("Unable to close file with SFTP\n", stderr);
                print_sftp_reason(stream.session, stream.sftp, copy.remote_name);
            }
            closed = closed && result == 0;
        }
        if (moved) waiter.moved();
        if (!pending || moved || waiter.wait()) continue;
        if (waiter.stop_is_over())
            for (Stream& stream : streams.list)
                if (stream.own_handle && stream.handle) {
                    stream.owing = true;
                    give_up_connection(stream.session);
                }
        return false;
    }
    return closed;
}

// A partial file keeps only the prefix every stream completed, so that a
// resume never takes a gap for copied bytes. Tried through each channel that
// did not fail, in turn; a connection gone fails at once. The size is
// STATed again: some servers (Erlang/OTP's) answer a SETSTAT of the size with
// OK and keep the file as it was.
bool cut_back(const Streams& streams, Waiter& waiter, const std::string& path,
              std::uint64_t prefix) {
    const auto length = static_cast<unsigned int>(path.size());
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    attributes.flags = LIBSSH2_SFTP_ATTR_SIZE;
    attributes.filesize = prefix;
    for (const Stream& stream : streams.list) {
        if (stream.broken) continue;
        if (until_done(stream.session, waiter, [&] {
                return static_cast<long>(libssh2_sftp_stat_ex(
                    stream.sftp, path.c_str(), length, LIBSSH2_SFTP_SETSTAT, &attributes));
            }) != 0)
            continue;
        LIBSSH2_SFTP_ATTRIBUTES found{};
        return until_done(stream.session, waiter, [&] {
                   return static_cast<long>(libssh2_sftp_stat_ex(
                       stream.sftp, path.c_str(), length, LIBSSH2_SFTP_STAT, &found));
               }) == 0 &&
               (found.flags & LIBSSH2_SFTP_ATTR_SIZE) && found.filesize == prefix;
    }
    return false;
}

// Further handles of the file ask to read it too, so that no server takes
// them for a new file to empty.
constexpr unsigned long reopened = LIBSSH2_FXF_READ | LIBSSH2_FXF_WRITE;

// A resumed file's bytes are checked once the first further handle is open,
// before anything is written.
void check_first(const Copy& copy, ReopenCheck& check, LIBSSH2_SFTP_HANDLE* handle, bool& more) {
    if (copy.resumed_at == 0 || check.ask(true, 0) != ReopenCheck::Go::open_and_check) return;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const int result = libssh2_sftp_fstat_ex(handle, &attributes, 0);
    check.found(result == 0 && (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE), attributes.filesize);
    if (!check.failed()) return;
    say_fewer_streams(1, "cut the file short when it was opened again",
                      check.reason() + "; copying on from there");
    more = false;
}

// The first stream writes through a handle of its own, opened by name, which
// also times one round trip for -streams:auto. A server that will not open
// the file again gets one stream on the copy's handle.
Stream first_upload_stream(const Copy& copy, const std::string& path, ReopenCheck& check,
                           bool& more, double& round_trip) {
    Stream first;
    first.session = copy.session;
    first.sftp = copy.sftp;
    const double start = platform::monotonic_seconds();
    first.handle = open_again(copy.sftp, path, reopened);
    // The open's time includes the server's own; TCP's figure, where the
    // system gives one, does not.
    round_trip = platform::monotonic_seconds() - start;
    const double measured = platform::measured_round_trip(session_socket(copy.session));
    if (measured > 0) round_trip = std::min(round_trip, measured);
    first.own_handle = first.handle != nullptr;
    if (!first.handle) {
        say_fewer_streams(1, "refused to open the file again",
                          sftp_reason_text(copy.session, copy.sftp));
        first.handle = copy.remote;
        more = false;
        return first;
    }
    check_first(copy, check, first.handle, more);
    return first;
}

}  // namespace

bool download_over_streams(Copy& copy, const Settings& settings, const std::string& record) {
    const std::size_t wanted = streams_for(copy, download_streams(copy, settings), min_range);
    Streams streams;
    Stream first;
    first.session = copy.session;
    first.sftp = copy.sftp;
    first.handle = copy.remote;
    streams.list.push_back(std::move(first));
    LocalRecordHold held(record);
    Opener opener(sessions_of(copy), settings.remotepath, LIBSSH2_FXF_READ);
    if (record.empty() || held.hold())
        opener.want(within_server_limits(copy, wanted, opener));
    else
        std::fprintf(stderr, "Copying over 1 stream: the partial file's record could not be set "
                             "aside (%s)\n", std::strerror(errno));
    copy.chunk = copy.pace.chunk(copy.chunk, true, wanted);
    const std::uint64_t start = copy.resumed_at;
    Download run{copy, PieceQueue(start, start + copy.size, range_size(copy, wanted)),
                 DonePieces(start), {}, std::vector<char>(copy.chunk)};
    // A signal ends the copy only once the partial file holds no gap.
    platform::hold_ending_signals(true);
    copy.meter = start_meter(copy.terminal, copy.size_known, copy.size);
    {
        const NonBlocking non_blocking(sessions_of(copy));
        Waiter waiter(sessions_of(copy));
        if (!limits_of_server(copy).closes_past_limit ||
            open_before_writing(copy, streams, opener, waiter))
            read_ranges(run, streams, opener, waiter);
        else
            run.failure.code = LIBSSH2_ERROR_SOCKET_DISCONNECT;
        if (!settle(streams, waiter, true) && !waiter.stop_is_over())
            fail_stream(copy, streams.list.front(), LIBSSH2_ERROR_TIMEOUT, run.failure, false);
        close_own_handles(copy, streams, waiter, false);
    }
    const std::uint64_t prefix = unbroken_prefix(run.done, streams);
    bool copied = !stopping(run) && prefix == start + copy.total;
    if (copied && !run.queue.stopped())
        copied = read_to_the_end(copy, streams.list.front(), prefix, run.failure);
    clear_meter(copy.meter);
    if (!run.failure.failed()) progress_printf(stdout, "libssh2_sftp_read with code %d\n", 0);
    // Ranges that do not join up: the file changed under the copy.
    if (!stopping(run) && prefix != start + copy.total) {
        std::fputs("reading remote file: the file changed during the copy\n", stderr);
        copied = false;
    }
    if (!copied) platform::cut_local(copy.local, prefix);
    if (held.held() && !held.restore() && !copied)
        std::fputs("The partial file's record could not be put back\n", stderr);
    if (settings.verbose > 0) print_stream_figures(streams);
    count_streams(copy, streams);
    platform::hold_ending_signals(false);
    platform::end_by_held_signal();
    return copied;
}

bool upload_over_streams(Copy& copy, const Settings& settings, RemoteTarget& target,
                         const SourceIdentity& source) {
    const std::string path = written_name(settings, target);
    const bool partial = !target.partial.empty();
    const bool automatic = settings.streams == 0;
    const int asked = streams_asked(copy, settings);
    const std::uint64_t size = piece_size(automatic ? std::max(most_auto_streams, asked) : asked);
    const std::size_t wanted = streams_for(copy, asked, size);
    progress_printf(stdout, "Using output buffer size of %d bytes\n", static_cast<int>(copy.chunk));
    Streams streams;
    RemoteRecordHold record(copy.sftp, target.record, identity_record(source));
    ReopenCheck check(copy.resumed_at);
    bool more = true;
    double round_trip = 0;
    // A server that may close the connection for a further channel has the
    // record set aside only once the channels are open, so that a connection
    // it closes leaves the record as it was.
    const bool opens_first = limits_of_server(copy).closes_past_limit;
    if (target.resumable && !opens_first && !record.hold()) {
        say_fewer_streams(1, "would not let the partial file's record be set aside",
                          sftp_reason_text(copy.session, copy.sftp));
        Stream first;
        first.session = copy.session;
        first.sftp = copy.sftp;
        first.handle = copy.remote;
        streams.list.push_back(std::move(first));
        more = false;
    } else {
        streams.list.push_back(first_upload_stream(copy, path, check, more, round_trip));
    }
    Opener opener(sessions_of(copy), path, reopened, &check);
    if (more) opener.want(within_server_limits(copy, wanted, opener));
    WindowWatch watch(automatic && more && !opens_first, round_trip,
                      streams_for(copy, most_auto_streams, size));
    Upload run{copy, PieceQueue(copy.resumed_at, copy.resumed_at + copy.size, size),
               DonePieces(copy.resumed_at), {}, given_per_stream(1), check, size};
    go_on_if_cut(run, streams);
    // A signal ends the copy only once the partial file holds no gap.
    platform::hold_ending_signals(true);
    copy.meter = start_meter(copy.terminal, copy.size_known, copy.size);
    bool may_write = true;
    if (opens_first && more) {
        {
            const NonBlocking non_blocking(sessions_of(copy));
            Waiter waiter(sessions_of(copy));
            may_write = open_before_writing(copy, streams, opener, waiter);
        }
        if (may_write && target.resumable && streams.list.size() > 1 && !record.hold()) {
            say_fewer_streams(1, "would not let the partial file's record be set aside",
                              sftp_reason_text(copy.session, copy.sftp));
            // Opened but given nothing: only the first writes.
            for (std::size_t i = 1; i < streams.list.size(); ++i) streams.list[i].broken = true;
        }
    }
    bool copied = false;
    {
        const NonBlocking non_blocking(sessions_of(copy));
        Waiter waiter(sessions_of(copy));
        if (may_write)
            write_pieces(run, streams, opener, waiter, watch);
        else
            run.failure.code = LIBSSH2_ERROR_SOCKET_DISCONNECT;
        if (!settle(streams, waiter, false) && !waiter.stop_is_over())
            fail_stream(copy, streams.list.front(), LIBSSH2_ERROR_TIMEOUT, run.failure, true);
        const bool closed = close_own_handles(copy, streams, waiter, !stopping(run));
        const std::uint64_t prefix = unbroken_prefix(run.done, streams);
        clear_meter(copy.meter);
        copied = !stopping(run) && closed && prefix == copy.resumed_at + copy.total;
        // A refused close stops the copy too.
        if (!copied) waiter.stop();
        // What a stream owing answers wrote may land after any cut back;
        // nothing was written where the server closed the connection first.
        const bool in_order = copied || !partial || !may_write ||
                              (!owing(streams) && cut_back(streams, waiter, path, prefix));
        if (record.held() && !(in_order && record.restore(streams, waiter))) {
            target.resumable = false;
            target.afresh = true;
            watch_signals_for(path, KeptPartial::afresh);
        }
    }
    if (settings.verbose > 0) print_stream_figures(streams);
    count_streams(copy, streams);
    platform::hold_ending_signals(false);
    platform::end_by_held_signal();
    return copied;
}
