// Whether a server kept a file's bytes when it was opened once more. Some
// empty a file opened for writing (Erlang/OTP's does unless READ is asked
// too), which would throw away what the other streams had written. So the
// first further handle of an upload is opened only once every byte handed
// out is confirmed (or, where answers are held back, a second has passed),
// and its FSTAT must show at least the bytes confirmed; meanwhile the
// streams hand out nothing more.
#pragma once

#include <cstdint>
#include <string>

class ReopenCheck {
public:
    // `start`: the bytes the file holds before any stream writes.
    explicit ReopenCheck(std::uint64_t start) : start_(start) {}

    enum class Go { wait, open, open_and_check };
    // Asked before each further open of the file is sent: `drained` when no
    // stream has bytes the server has not confirmed, `written` the end of
    // those it confirmed.
    Go ask(bool drained, std::uint64_t written);
    // The checked handle's FSTAT: whether it gave a size, and which.
    void found(bool known, std::uint64_t size);
    // An open that waited is no longer wanted: the streams need not drain.
    void withdraw() {
        if (state_ == State::draining) state_ = State::unchecked;
    }

    bool holding() const { return state_ == State::draining || state_ == State::checking; }
    bool failed() const { return state_ == State::failed; }
    // Once failed: what the file still holds, where the copy goes on from.
    std::uint64_t kept() const { return kept_; }
    // Once failed: "N bytes written, M left", or "no size" when FSTAT gave none.
    std::string reason() const;

private:
    enum class State { unchecked, draining, checking, passed, failed };
    State state_ = State::unchecked;
    std::uint64_t start_;
    std::uint64_t written_ = 0;
    std::uint64_t kept_ = 0;
    bool known_ = false;
};
