#include "verify/hash_feed.h"

#include <algorithm>
#include <iterator>

#include "platform/platform.h"

namespace {

// Buffers handed over and not yet digested before add() waits: the thread
// digests faster than a copy moves bytes, so it is rarely behind at all.
constexpr std::size_t most_queued = 16;

}  // namespace

HashFeed::HashFeed(const std::vector<HashAlgorithm>& algorithms, std::size_t buffer_size)
    : buffer_size_(buffer_size) {
    std::transform(algorithms.begin(), algorithms.end(), std::back_inserter(digests_),
                   [](HashAlgorithm algorithm) { return std::make_unique<Digest>(algorithm); });
    thread_ = std::thread([this] { run(); });
}

HashFeed::~HashFeed() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HashFeed::add(std::vector<char>& buffer, std::size_t used) {
    if (used == 0) return;
    handed_ += used;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < most_queued; });
    queue_.push_back({std::move(buffer), used});
    if (spare_.empty()) {
        lock.unlock();
        changed_.notify_all();
        buffer = std::vector<char>(buffer_size_);
        return;
    }
    buffer = std::move(spare_.back());
    spare_.pop_back();
    lock.unlock();
    changed_.notify_all();
}

bool HashFeed::add_from(int fd, std::uint64_t upto) {
    std::vector<char> buffer(buffer_size_);
    while (handed_ < upto) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), upto - handed_));
        const long count = platform::read_local_at(fd, buffer.data(), want, handed_);
        if (count <= 0) return false;
        add(buffer, static_cast<std::size_t>(count));
    }
    return true;
}

void HashFeed::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        Piece piece = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        for (const auto& digest : digests_) digest->update(piece.bytes.data(), piece.used);
        lock.lock();
        if (piece.bytes.size() == buffer_size_) spare_.push_back(std::move(piece.bytes));
        changed_.notify_all();
    }
}

std::vector<std::string> HashFeed::finish() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::vector<std::string> texts;
    std::transform(digests_.begin(), digests_.end(), std::back_inserter(texts),
                   [](const std::unique_ptr<Digest>& digest) { return digest->finish(); });
    return texts;
}
