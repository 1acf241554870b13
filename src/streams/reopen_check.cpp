/*
 * Tracks whether reopening a file may have cost it bytes: ask holds an open back until the streams
 * have drained, lets one through to be measured, and answers wait until found has judged the size.
 */
#include "streams/reopen_check.h"

#include <algorithm>

ReopenCheck::Go ReopenCheck::ask(bool drained, std::uint64_t written) {
    switch (state_) {
    case State::passed:
        return Go::open;
    case State::unchecked:
    case State::draining:
        if (!drained) {
            state_ = State::draining;
            return Go::wait;
        }
        state_ = State::checking;
        // With 1000 bytes at the start and none confirmed, the file must still show 1000; with
        // 5000 confirmed, 5000.
        written_ = std::max(start_, written);
        return Go::open_and_check;
    case State::checking:
    case State::failed:
        break;
    }
    return Go::wait;
}

void ReopenCheck::found(bool known, std::uint64_t size) {
    known_ = known;
    if (known && size >= written_) {
        // With nothing written, an emptied file would look the same: the
        // next open is checked again.
        state_ = written_ > 0 ? State::passed : State::unchecked;
        return;
    }
    state_ = State::failed;
    kept_ = known ? size : 0;
}

std::string ReopenCheck::reason() const {
    if (!known_) return "no size";
    return std::to_string(written_) + " bytes written, " + std::to_string(kept_) + " left";
}
