#include "transfer/streams.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include <libssh2_sftp.h>

#include "messages/failure_reason.h"
#include "messages/progress_lines.h"
#include "messages/verbose.h"
#include "messages/visible_text.h"
#include "platform/platform.h"
#include "session/answer_limit.h"
#include "transfer/partial_notice.h"
#include "transfer/source_identity.h"
#include "transfer/stream_pieces.h"

namespace {

struct Stream {
    LIBSSH2_SFTP* sftp = nullptr;
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    bool own_channel = false;  // opened here; the first stream uses the copy's
    bool own_handle = false;   // closed here, which gives the answers to its writes
    bool busy = false;
    Piece piece{};
    std::uint64_t moved = 0;  // bytes of the piece read or sent so far
    std::uint64_t bytes = 0;
    int pieces = 0;
    std::vector<char> data;         // a download's piece, until written in order
    std::vector<Piece> sent;        // an upload's pieces, done once its close succeeds
};

// Owns the channels and handles it opened; the copy's own stay the copy's.
class Streams {
public:
    std::vector<Stream> list;
    Streams() = default;
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;
    ~Streams() {
        for (Stream& stream : list) {
            if (stream.handle && stream.own_handle) libssh2_sftp_close_handle(stream.handle);
            if (stream.own_channel) libssh2_sftp_shutdown(stream.sftp);
        }
    }
};

void say_fewer_streams(std::size_t count, const char* why, const std::string& reason) {
    std::fprintf(stderr, "Copying over %zu stream%s: the server %s (%s)\n", count,
                 count == 1 ? "" : "s", why, visible_text(reason).c_str());
}

std::string sftp_reason_text(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
    const unsigned long status = libssh2_sftp_last_error(sftp);
    if (status != 0) return sftp_status_text(status);
    return session_reason_text(session);
}

LIBSSH2_SFTP_HANDLE* open_again(LIBSSH2_SFTP* sftp, const std::string& path, unsigned long flags) {
    return libssh2_sftp_open_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()), flags,
                                0, LIBSSH2_SFTP_OPENFILE);
}

// The further channels, each with the file open: as many of them as the
// server grants, said in one line when it grants fewer than asked.
void open_more_streams(Streams& streams, LIBSSH2_SESSION* session, std::uint64_t wanted,
                       const std::string& path, unsigned long flags) {
    while (streams.list.size() < wanted) {
        give_up_if_silent(session);
        LIBSSH2_SFTP* sftp = libssh2_sftp_init(session);
        if (!sftp) {
            say_fewer_streams(streams.list.size(), "refused another channel",
                              session_reason_text(session));
            return;
        }
        LIBSSH2_SFTP_HANDLE* handle = open_again(sftp, path, flags);
        if (!handle) {
            const std::string reason = sftp_reason_text(session, sftp);
            libssh2_sftp_shutdown(sftp);
            say_fewer_streams(streams.list.size(), "refused to open the file again", reason);
            return;
        }
        Stream stream;
        stream.sftp = sftp;
        stream.handle = handle;
        stream.own_channel = true;
        stream.own_handle = true;
        streams.list.push_back(std::move(stream));
    }
}

void print_stream_figures(const Streams& streams) {
    for (std::size_t i = 0; i < streams.list.size(); ++i)
        print_detail("Stream " + std::to_string(i + 1),
                     std::to_string(streams.list[i].bytes) + " bytes in " +
                         std::to_string(streams.list[i].pieces) + " pieces");
}

// How many streams the rest of the file can use: no more than it has pieces.
std::uint64_t streams_for(const Copy& copy, int wanted) {
    const std::uint64_t pieces =
        piece_count(copy.resumed_at, copy.resumed_at + copy.size, piece_size(wanted));
    return std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, pieces));
}

// The library keeps up to 2 MiB of read-ahead on each download channel, so
// past 8 of them the copy would hold more than 48 MiB.
constexpr int most_download_streams = 8;

int download_streams(const Copy& copy, const Settings& settings) {
    if (settings.streams <= most_download_streams) return settings.streams;
    if (streams_for(copy, settings.streams) > most_download_streams)
        std::fprintf(stderr, "Copying over %d streams: a download uses at most %d\n",
                     most_download_streams, most_download_streams);
    return most_download_streams;
}

// The call that failed and on which channel, for its reason.
struct Failure {
    long code = 0;
    LIBSSH2_SFTP* sftp = nullptr;
    bool failed() const { return code < 0; }
};

// ---- downloads ----

// The pieces read ahead of the one the local file waits for, by offset.
struct InOrder {
    std::uint64_t written;
    std::map<std::uint64_t, std::vector<char>> ready;
};

bool write_ready_pieces(Copy& copy, InOrder& order) {
    for (auto first = order.ready.begin();
         first != order.ready.end() && first->first == order.written;
         first = order.ready.erase(first)) {
        if (!write_all(copy.local, first->second.data(), first->second.size())) {
            copy.disk_full = platform::is_disk_full(errno);
            report_local_failure(copy, "writing local file");
            return false;
        }
        order.written += first->second.size();
    }
    return true;
}

void start_read(Stream& stream, Piece piece) {
    libssh2_sftp_seek64(stream.handle, piece.offset);
    stream.piece = piece;
    stream.moved = 0;
    stream.busy = true;
    ++stream.pieces;
    stream.data.resize(piece.length);
}

// One read call on a busy stream. A read that finds the end of the file
// before the piece's end cuts the piece there: the file is shorter than its
// size said, and no further piece is started.
bool read_some(Copy& copy, Stream& stream, PieceQueue& queue, InOrder& order, Failure& failure) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(copy.chunk, stream.piece.length - stream.moved));
    const ssize_t result =
        libssh2_sftp_read(stream.handle, stream.data.data() + stream.moved, want);
    if (result < 0) {
        failure = {static_cast<long>(result), stream.sftp};
        return false;
    }
    note_in_flight(copy.in_flight, stream.handle);
    stream.moved += static_cast<std::uint64_t>(result);
    stream.bytes += static_cast<std::uint64_t>(result);
    copy.total += static_cast<std::uint64_t>(result);
    if (result == 0) {
        queue.stop();
        stream.data.resize(stream.moved);
    }
    if (result == 0 || stream.moved == stream.piece.length) {
        stream.busy = false;
        if (!stream.data.empty()) order.ready[stream.piece.offset] = std::move(stream.data);
        stream.data = {};
    }
    return true;
}

// Every piece, read by whichever stream is free and written in order.
bool read_pieces(Copy& copy, Streams& streams, PieceQueue& queue, InOrder& order,
                 Failure& failure) {
    for (bool any_busy = true; any_busy;) {
        any_busy = false;
        for (Stream& stream : streams.list) {
            // A stream that is far ahead waits for the piece the file needs next.
            if (!stream.busy && !queue.empty() && order.ready.size() < 2)
                start_read(stream, queue.next());
            if (!stream.busy) continue;
            any_busy = true;
            if (!read_some(copy, stream, queue, order, failure)) return false;
            if (!write_ready_pieces(copy, order)) return false;
            update_meter(copy.meter, copy.total);
        }
    }
    // Pieces that cannot be written in order: the file changed under the copy.
    if (!order.ready.empty()) {
        clear_meter(copy.meter);
        std::fputs("reading remote file: the file changed during the copy\n", stderr);
        return false;
    }
    return true;
}

// After the pieces, the rest of a file that grew since its size was read,
// as one stream reads to the end.
bool read_to_the_end(Copy& copy, Stream& first, std::uint64_t offset, Failure& failure) {
    libssh2_sftp_seek64(first.handle, offset);
    std::vector<char> buffer(copy.chunk);
    ssize_t result;
    while ((result = libssh2_sftp_read(first.handle, buffer.data(), copy.chunk)) > 0) {
        if (!write_all(copy.local, buffer.data(), static_cast<std::size_t>(result))) {
            copy.disk_full = platform::is_disk_full(errno);
            report_local_failure(copy, "writing local file");
            return false;
        }
        first.bytes += static_cast<std::uint64_t>(result);
        copy.total += static_cast<std::uint64_t>(result);
        update_meter(copy.meter, copy.total);
    }
    if (result < 0) failure = {static_cast<long>(result), first.sftp};
    return result == 0;
}

// ---- uploads ----

// The copy's own handle takes no data: each stream writes through a handle
// of its own, so that closing it gives every answer to its writes. A server
// that will not open the file again gets one stream on the copy's handle,
// as without -streams.
void open_upload_streams(Streams& streams, const Copy& copy, std::uint64_t wanted,
                         const std::string& path) {
    Stream first;
    first.sftp = copy.sftp;
    first.handle = open_again(copy.sftp, path, LIBSSH2_FXF_WRITE);
    first.own_handle = first.handle != nullptr;
    if (!first.handle) {
        say_fewer_streams(1, "refused to open the file again",
                          sftp_reason_text(copy.session, copy.sftp));
        first.handle = copy.remote;
        streams.list.push_back(std::move(first));
        return;
    }
    streams.list.push_back(std::move(first));
    open_more_streams(streams, copy.session, wanted, path, LIBSSH2_FXF_WRITE);
}

// While the streams write, the partial file may hold gaps, so its record is
// emptied: a run cut off where nothing can put the file in order (a lost
// connection, SIGKILL) leaves a partial file that -resume:1 starts afresh
// instead of continuing. The record is put back once the file holds an
// unbroken prefix.
class RecordHold {
public:
    RecordHold(LIBSSH2_SFTP* sftp, const std::string& path) : sftp_(sftp), path_(path) {}
    bool held() const { return held_; }
    bool hold() {
        LIBSSH2_SFTP_HANDLE* handle = open_again(sftp_, path_, LIBSSH2_FXF_READ);
        if (!handle) return false;
        char buffer[identity_record_limit + 1];
        ssize_t count;
        while ((count = libssh2_sftp_read(handle, buffer, sizeof buffer)) > 0 &&
               text_.size() <= identity_record_limit)
            text_.append(buffer, static_cast<std::size_t>(count));
        const bool read = libssh2_sftp_close_handle(handle) == 0 && count == 0;
        LIBSSH2_SFTP_ATTRIBUTES empty{};
        empty.flags = LIBSSH2_SFTP_ATTR_SIZE;
        held_ = read && libssh2_sftp_stat_ex(sftp_, path_.c_str(),
                                             static_cast<unsigned int>(path_.size()),
                                             LIBSSH2_SFTP_SETSTAT, &empty) == 0;
        return held_;
    }
    // Through each channel in turn: the one that failed may be closed.
    bool restore(const Streams& streams) const {
        for (const Stream& stream : streams.list)
            if (restore_through(stream.sftp)) return true;
        return false;
    }

private:
    bool restore_through(LIBSSH2_SFTP* sftp) const {
        LIBSSH2_SFTP_HANDLE* handle =
            open_again(sftp, path_, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_TRUNC);
        if (!handle) return false;
        const bool written = libssh2_sftp_write(handle, text_.data(), text_.size()) ==
                             static_cast<ssize_t>(text_.size());
        return libssh2_sftp_close_handle(handle) == 0 && written;
    }

    LIBSSH2_SFTP* sftp_;
    std::string path_;
    std::string text_;
    bool held_ = false;
};

// Moving the handle to the next piece waits for the answers to the last
// one's writes; a failure among them is kept for the close.
void start_write(Stream& stream, Piece piece) {
    if (stream.piece.length > 0) stream.sent.push_back(stream.piece);
    libssh2_sftp_seek64(stream.handle, piece.offset);
    stream.piece = piece;
    stream.moved = 0;
    stream.busy = true;
    ++stream.pieces;
}

// One chunk of a busy stream's piece, read from the local file at its
// offset and handed to the library, which sends it behind the earlier ones.
// A local file that ends early cuts the piece there.
bool write_some(Copy& copy, Stream& stream, PieceQueue& queue, std::vector<char>& buffer,
                int& write_calls, Failure& failure) {
    const std::uint64_t offset = stream.piece.offset + stream.moved;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), stream.piece.length - stream.moved));
    const long count = platform::seek_local(copy.local, offset)
                           ? platform::read_local(copy.local, buffer.data(), want)
                           : -1;
    if (count < 0) {
        report_local_failure(copy, "reading local file");
        return false;
    }
    if (count == 0) {
        queue.stop();
        stream.piece.length = stream.moved;
    }
    const ssize_t result = send_on(copy, stream.handle, buffer.data(),
                                   static_cast<std::size_t>(count), write_calls);
    if (result < 0) {
        failure = {static_cast<long>(result), stream.sftp};
        return false;
    }
    stream.moved += static_cast<std::uint64_t>(count);
    stream.bytes += static_cast<std::uint64_t>(count);
    copy.total += static_cast<std::uint64_t>(count);
    if (stream.moved == stream.piece.length) stream.busy = false;
    return true;
}

bool write_pieces(Copy& copy, Streams& streams, PieceQueue& queue, Failure& failure) {
    std::vector<char> buffer(copy.chunk);
    int write_calls = 0;
    for (bool any_busy = true; any_busy;) {
        any_busy = false;
        for (Stream& stream : streams.list) {
            if (platform::ending_signal_pending()) return false;
            if (!stream.busy && !queue.empty()) start_write(stream, queue.next());
            if (!stream.busy) continue;
            any_busy = true;
            if (!write_some(copy, stream, queue, buffer, write_calls, failure)) return false;
            update_meter(copy.meter, copy.total);
        }
    }
    return true;
}

// Closes every stream's handle, which waits for the answers to its writes;
// what a stream whose close succeeded sent is in place, up to where a piece
// was cut off. Returns the
// unbroken prefix they make; `closed` is false when any close failed.
std::uint64_t close_upload_streams(Copy& copy, Streams& streams, bool& closed) {
    DonePieces done(copy.resumed_at);
    closed = true;
    for (Stream& stream : streams.list) {
        // A piece cut off midway still has its first bytes in place.
        const Piece last{stream.piece.offset, stream.busy ? stream.moved : stream.piece.length};
        if (last.length > 0) stream.sent.push_back(last);
        if (!stream.own_handle) {  // the copy's own, closed with the copy
            for (const Piece& piece : stream.sent) done.add(piece);
            continue;
        }
        give_up_if_silent(copy.session);
        const int result = libssh2_sftp_close_handle(stream.handle);
        stream.handle = nullptr;
        if (result != 0) {
            if (closed) {
                clear_meter(copy.meter);
                std::fputs("Unable to close file with SFTP\n", stderr);
                print_sftp_reason(copy.session, stream.sftp, copy.remote_name);
            }
            closed = false;
            continue;
        }
        for (const Piece& piece : stream.sent) done.add(piece);
    }
    return done.prefix();
}

// A partial file keeps only the prefix every stream completed, so that a
// resume never takes a gap for copied bytes. Tried through each channel in
// turn: the one that failed may be closed.
bool cut_back(Copy& copy, const Streams& streams, const std::string& path, std::uint64_t prefix) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    attributes.flags = LIBSSH2_SFTP_ATTR_SIZE;
    attributes.filesize = prefix;
    for (const Stream& stream : streams.list) {
        give_up_if_silent(copy.session);
        if (libssh2_sftp_stat_ex(stream.sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                                 LIBSSH2_SFTP_SETSTAT, &attributes) == 0)
            return true;
    }
    return false;
}

}  // namespace

bool download_over_streams(Copy& copy, const Settings& settings) {
    Streams streams;
    Stream first;
    first.sftp = copy.sftp;
    first.handle = copy.remote;
    streams.list.push_back(std::move(first));
    open_more_streams(streams, copy.session, streams_for(copy, download_streams(copy, settings)),
                      settings.remotepath,
                      LIBSSH2_FXF_READ);
    const std::uint64_t start = copy.resumed_at;
    PieceQueue queue(start, start + copy.size, piece_size(static_cast<int>(streams.list.size())));
    InOrder order{start, {}};
    Failure failure;
    copy.meter = start_meter(copy.terminal, copy.size_known, copy.size);
    bool copied = read_pieces(copy, streams, queue, order, failure);
    if (copied && !queue.stopped())
        copied = read_to_the_end(copy, streams.list.front(), order.written, failure);
    clear_meter(copy.meter);
    if (failure.failed()) {
        std::printf("libssh2_sftp_read with code %d\n", static_cast<int>(failure.code));
        print_sftp_reason(copy.session, failure.sftp, copy.remote_name);
    } else {
        progress_printf(stdout, "libssh2_sftp_read with code %d\n", 0);
    }
    if (settings.verbose > 0) print_stream_figures(streams);
    return copied;
}

bool upload_over_streams(Copy& copy, const Settings& settings, RemoteTarget& target) {
    const std::string path = written_name(settings, target);
    const bool partial = !target.partial.empty();
    progress_printf(stdout, "Using output buffer size of %d bytes\n", static_cast<int>(copy.chunk));
    Streams streams;
    RecordHold record(copy.sftp, target.record);
    if (!target.resumable || record.hold()) {
        open_upload_streams(streams, copy, streams_for(copy, settings.streams), path);
    } else {
        say_fewer_streams(1, "would not let the partial file's record be set aside",
                          sftp_reason_text(copy.session, copy.sftp));
        Stream first;
        first.sftp = copy.sftp;
        first.handle = copy.remote;
        streams.list.push_back(std::move(first));
    }
    PieceQueue queue(copy.resumed_at, copy.resumed_at + copy.size,
                     piece_size(static_cast<int>(streams.list.size())));
    Failure failure;
    // A signal ends the copy only once the partial file holds no gap.
    platform::hold_ending_signals(true);
    copy.meter = start_meter(copy.terminal, copy.size_known, copy.size);
    const bool written = write_pieces(copy, streams, queue, failure);
    if (failure.failed()) print_sftp_reason(copy.session, failure.sftp, copy.remote_name);
    bool closed = false;
    const std::uint64_t prefix = close_upload_streams(copy, streams, closed);
    clear_meter(copy.meter);
    if (settings.verbose > 0) print_stream_figures(streams);
    const bool copied = written && closed && prefix == copy.resumed_at + copy.total;
    const bool in_order = copied || !partial || cut_back(copy, streams, path, prefix);
    if (!in_order)
        std::fprintf(stderr,
                     "The partial file could not be cut back to the %llu bytes every stream "
                     "completed\n",
                     static_cast<unsigned long long>(prefix));
    if (record.held() && !(in_order && record.restore(streams))) {
        target.resumable = false;
        watch_signals_for(path, false);
    }
    platform::hold_ending_signals(false);
    platform::end_by_held_signal();
    return copied;
}
