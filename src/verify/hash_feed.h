// The local side of -verify:1: digests of the bytes a copy moves, in file
// order, computed on a thread of its own so that the copy does not wait for
// them. The copy hands over its buffers and gets empty ones back, so the
// bytes are neither read nor copied again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "verify/hash_algorithm.h"

class HashFeed {
public:
    // Buffers handed over are `buffer_size` bytes long.
    HashFeed(const std::vector<HashAlgorithm>& algorithms, std::size_t buffer_size);
    HashFeed(const HashFeed&) = delete;
    HashFeed& operator=(const HashFeed&) = delete;
    ~HashFeed();

    // The next `used` bytes of the file, at the start of `buffer`, which is
    // swapped for an empty buffer of the same size. Waits while the thread is
    // a few buffers behind, so that what is held stays small.
    void add(std::vector<char>& buffer, std::size_t used);
    // Reads the file's bytes from where the digests stand up to `upto` back
    // from the descriptor, on the calling thread, and hands them over: for a
    // copy whose bytes do not pass in order. False when the read fails or
    // the file ends before.
    bool add_from(int fd, std::uint64_t upto);
    std::uint64_t handed() const { return handed_; }
    // Lower-case hexadecimal digests of all bytes handed over, one per
    // algorithm in the order given; empty where the library failed.
    std::vector<std::string> finish();

private:
    struct Piece {
        std::vector<char> bytes;
        std::size_t used = 0;
    };
    void run();

    std::size_t buffer_size_;
    std::vector<std::unique_ptr<Digest>> digests_;
    std::uint64_t handed_ = 0;
    std::vector<char> reading_;  // what add_from reads into, swapped like the copy's
    std::mutex mutex_;
    std::condition_variable work_;  // the thread waits for buffers
    std::condition_variable room_;  // add() waits for the thread to catch up
    std::deque<Piece> queue_;               // handed over, not yet digested
    std::vector<std::vector<char>> spare_;  // digested, to be handed back
    bool closing_ = false;
    bool adder_waiting_ = false;
    std::thread thread_;
};
