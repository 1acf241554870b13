/*
 * Cuts a byte range into pieces from the lowest offset up, joins finished ones into a prefix, and
 * judges whether the window holds a stream back.
 */
#include "streams/stream_pieces.h"

#include <algorithm>

std::uint64_t piece_size(int streams) {
    constexpr std::uint64_t mib = 1 << 20;
    if (streams <= 4) return 4 * mib;
    if (streams <= 8) return 2 * mib;
    return mib;
}

std::uint64_t piece_count(std::uint64_t start, std::uint64_t end, std::uint64_t size) {
    // Rounds up, so 9 MiB in 4 MiB pieces make 3; the test keeps the unsigned subtraction from
    // wrapping.
    return end > start ? (end - start + size - 1) / size : 0;
}

Piece PieceQueue::next() {
    const Piece piece{next_, std::min(size_, end_ - next_)};
    next_ += piece.length;
    return piece;
}

bool window_limits(std::uint64_t in_flight, std::uint64_t most, double bytes_per_second,
                   double round_trip) {
    constexpr std::uint64_t request = 32768;
    return most > 0 && in_flight + request > most &&
           bytes_per_second * round_trip >= static_cast<double>(most) / 2;
}

void DonePieces::add(Piece piece) {
    if (piece.length == 0) return;
    beyond_[piece.offset] = piece.length;
    // Filling the gap also takes in pieces waiting behind it: at prefix 0 with 4-8 waiting, adding
    // 0-4 moves it to 8.
    for (auto first = beyond_.begin(); first != beyond_.end() && first->first == prefix_;
         first = beyond_.erase(first))
        prefix_ += first->second;
}
