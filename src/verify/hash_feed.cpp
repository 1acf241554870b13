/*
 * Passes filled buffers from the calling thread through a bounded queue to one worker, which runs
 * every digest over each buffer and puts it on a spare list for reuse. The mutex guards the queue,
 * the spares and both flags; the digests are the worker's until it is joined. finish closes the
 * queue, joins the worker and only then reads the digests, so nothing may be added after it.
 */
#include "verify/hash_feed.h"

#include <algorithm>
#include <iterator>

#include "platform/platform.h"

namespace {

// The thread is woken once this many buffers wait, not for each: a wake-up
// costs the copy more than handing over a buffer does.
constexpr std::size_t wake_at = 8;
// Buffers handed over and not yet digested before add() waits: the thread
// digests faster than a copy moves bytes, so it is rarely that far behind.
constexpr std::size_t most_queued = 32;

}  // namespace

HashFeed::HashFeed(const std::vector<HashAlgorithm>& algorithms, std::size_t buffer_size)
    : buffer_size_(buffer_size) {
    std::transform(algorithms.begin(), algorithms.end(), std::back_inserter(digests_),
                   [](HashAlgorithm algorithm) { return std::make_unique<Digest>(algorithm); });
    // Started only once digests_ is filled, as the worker reads that vector without the lock.
    thread_ = std::thread([this] { run(); });
}

HashFeed::~HashFeed() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void HashFeed::add(std::vector<char>& buffer, std::size_t used) {
    if (used == 0) return;
    handed_ += used;
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.size() >= most_queued) {
        adder_waiting_ = true;
        room_.wait(lock, [this] { return queue_.size() < most_queued; });
        adder_waiting_ = false;
    }
    queue_.push_back({std::move(buffer), used});
    const bool wake = queue_.size() >= wake_at;
    if (spare_.empty()) {
        buffer = std::vector<char>(buffer_size_);
    } else {
        buffer = std::move(spare_.back());
        spare_.pop_back();
    }
    lock.unlock();
    if (wake) work_.notify_one();
}

bool HashFeed::add_from(int fd, std::uint64_t upto) {
    if (reading_.empty()) reading_.resize(buffer_size_);
    while (handed_ < upto) {
        // handed_ doubles as the file offset: add advances it, so a short read continues where it
        // ended. With 1000-byte buffers and upto at 2500, full reads ask for 1000, 1000 and 500.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(reading_.size(), upto - handed_));
        const long count = platform::read_local_at(fd, reading_.data(), want, handed_);
        if (count <= 0) return false;
        add(reading_, static_cast<std::size_t>(count));
    }
    return true;
}

void HashFeed::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return closing_ || queue_.size() >= wake_at; });
        // An empty queue here means closing_, since the other condition needs wake_at pieces.
        // Pieces left at closing are digested first; the next pass ends the thread.
        if (queue_.empty()) return;
        while (!queue_.empty()) {
            Piece piece = std::move(queue_.front());
            queue_.pop_front();
            // Digesting runs unlocked so that add can queue more meanwhile.
            lock.unlock();
            for (const auto& digest : digests_) digest->update(piece.bytes.data(), piece.used);
            lock.lock();
            if (piece.bytes.size() == buffer_size_) spare_.push_back(std::move(piece.bytes));
            if (adder_waiting_) room_.notify_one();
        }
    }
}

std::vector<std::string> HashFeed::finish() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::vector<std::string> texts;
    std::transform(digests_.begin(), digests_.end(), std::back_inserter(texts),
                   [](const std::unique_ptr<Digest>& digest) { return digest->finish(); });
    return texts;
}
