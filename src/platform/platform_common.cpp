// The portability layer's code that is the same on every system: name
// lookup and the race to connect, reading a small file, the clock, the CPU's
// features.
#include "platform/platform.h"
#include "platform/connection_race.h"
#include "platform/platform_internal.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace platform {

namespace {

// The options of every socket, set before it connects. TCP_NODELAY: Nagle's
// algorithm stalls SFTP's request/reply exchange behind delayed
// acknowledgements.
void set_socket_options(socket_handle socket) {
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

std::string numeric_address(const addrinfo& address) {
    char text[NI_MAXHOST] = "";
    // Formats without a name lookup, so an error text never waits for a name server.
    if (getnameinfo(address.ai_addr, static_cast<socklen_t>(address.ai_addrlen), text,
                    sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return "unknown address";
    return text;
}

struct AddressListDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::string address_text(const addrinfo& address, std::uint16_t port) {
    return numeric_address(address) + " port " + std::to_string(port);
}

// The addresses in the order they are tried.
std::vector<const addrinfo*> race_order(const addrinfo* list) {
    std::vector<const addrinfo*> found;
    std::vector<bool> is_ipv6;
    for (; list; list = list->ai_next) {
        found.push_back(list);
        is_ipv6.push_back(list->ai_family == AF_INET6);
    }
    // Positions index the resolver's list: for IPv4 A, IPv4 B, IPv6 C they are 2, 0, 1, which
    // gives C, A, B.
    const std::vector<std::size_t> positions = interleaved_order(is_ipv6);
    std::vector<const addrinfo*> order(positions.size());
    std::transform(positions.begin(), positions.end(), order.begin(),
                   [&](std::size_t i) { return found[i]; });
    return order;
}

// The attempts whose connects go on; whatever is left when the race ends is closed.
struct Attempts {
    // The two vectors run in parallel: entry i of each belongs to the same attempt, so they must
    // grow and shrink together.
    std::vector<socket_handle> sockets;
    std::vector<const addrinfo*> addresses;

    Attempts() = default;
    // A copy would own the same sockets and close them a second time.
    Attempts(const Attempts&) = delete;
    Attempts& operator=(const Attempts&) = delete;
    ~Attempts() {
        for (const socket_handle socket : sockets) close_socket(socket);
    }
    // Hands the socket over: the destructor no longer closes it, so the caller must. Attempts
    // after i move down by one place.
    socket_handle take(std::size_t i) {
        const socket_handle socket = sockets[i];
        sockets.erase(sockets.begin() + static_cast<std::ptrdiff_t>(i));
        addresses.erase(addresses.begin() + static_cast<std::ptrdiff_t>(i));
        return socket;
    }
};

// Starts a non-blocking connect. Returns its socket, which may have connected
// already, or invalid_socket with failure saying why.
socket_handle start_attempt(const addrinfo& address, std::uint16_t port, bool& connected,
                            std::string& failure) {
    const socket_handle socket =
        ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    // Read at once for the case that socket() failed; otherwise it is replaced below before it is
    // used.
    int error = detail::last_socket_error();
    if (socket != invalid_socket) {
        set_socket_options(socket);
        if (detail::set_blocking(socket, false)) {
            connected =
                connect(socket, address.ai_addr, static_cast<socklen_t>(address.ai_addrlen)) == 0;
            error = detail::last_socket_error();  // before anything else sets it
            // A connect still under way is no failure: the race waits for it and reads its outcome
            // with connect_error.
            if (connected || detail::connect_in_progress(error)) return socket;
        } else {
            error = detail::last_socket_error();
        }
        // The error is already saved, so closing cannot change what is reported.
        close_socket(socket);
    }
    failure = detail::socket_error_text(error) + " (" + address_text(address, port) + ")";
    return invalid_socket;
}

// The error a connect ended with; 0 when it connected.
int connect_error(socket_handle socket) {
    // A non-blocking connect leaves its result in SO_ERROR. If even that cannot be read, the
    // query's own error is returned, so the attempt counts as failed.
    int error = 0;
    auto length = static_cast<socklen_t>(sizeof error);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return detail::last_socket_error();
    return error;
}

// A connected socket goes back to blocking mode, which libssh2 is used in.
socket_handle won(socket_handle socket, const addrinfo& address, std::uint16_t port,
                  std::string& failure) {
    // If the mode cannot be changed the socket is closed and the whole connection fails, even with
    // other attempts still open.
    if (detail::set_blocking(socket, true)) return socket;
    failure = detail::socket_error_text(detail::last_socket_error()) + " (" +
              address_text(address, port) + ")";
    close_socket(socket);
    return invalid_socket;
}

std::string unanswered_text(const Attempts& attempts, const std::vector<const addrinfo*>& order,
                            std::size_t next, std::uint16_t port, long limit_seconds) {
    std::vector<const addrinfo*> silent = attempts.addresses;
    silent.insert(silent.end(), order.begin() + static_cast<std::ptrdiff_t>(next), order.end());
    std::string text = "no address answered within " + std::to_string(limit_seconds) +
                       (limit_seconds == 1 ? " second (" : " seconds (");
    for (std::size_t i = 0; i < silent.size(); ++i)
        text += (i ? ", " : "") + numeric_address(*silent[i]);
    return text + " port " + std::to_string(port) + ")";
}

// Connects to the first address that answers; see connect_to_host.
socket_handle race_addresses(const std::vector<const addrinfo*>& order, std::uint16_t port,
                             long limit_seconds, std::string& failure) {
    // Three addresses that stay silent are started at about 0, 0.25 and 0.5 seconds; after that
    // the loop only waits for an answer or the deadline.
    RaceSchedule race = start_race(order.size(), monotonic_seconds(),
                                   static_cast<double>(limit_seconds));
    Attempts attempts;
    // The first entry of order not started yet. It moves together with race.untried, so
    // attempt_due also keeps it inside the vector.
    std::size_t next = 0;
    // Set by each wait, with one entry per socket in attempts.sockets.
    std::vector<bool> ended;
    while (true) {
        double now = monotonic_seconds();
        // An attempt that fails at once makes the next one due immediately, so several may be
        // started before the first wait.
        while (attempt_due(race, now)) {
            const addrinfo& address = *order[next++];
            attempt_started(race, now);
            bool connected = false;
            const socket_handle socket = start_attempt(address, port, connected, failure);
            if (socket == invalid_socket) {
                attempt_failed(race, now);
            } else if (connected) {
                // Returning destroys attempts, which closes the sockets of the losers.
                return won(socket, address, port, failure);
            } else {
                attempts.sockets.push_back(socket);
                attempts.addresses.push_back(&address);
            }
            // Read again because starting an attempt takes time, and the wait below is computed
            // from it.
            now = monotonic_seconds();
        }
        if (race_lost(race, now)) break;
        detail::wait_for_connects(attempts.sockets, wait_milliseconds(race, now), ended);
        now = monotonic_seconds();
        // Goes backwards because take() moves later entries down: with 0 and 2 ended, taking 2
        // first leaves 0 in its place, while taking 0 first would move 2 to 1.
        for (std::size_t i = ended.size(); i-- > 0;) {
            if (!ended[i]) continue;
            const addrinfo& address = *attempts.addresses[i];
            // Taken out before its outcome is known, so that it is either returned or closed here
            // and not closed again by the destructor.
            const socket_handle socket = attempts.take(i);
            const int error = connect_error(socket);
            if (error == 0) return won(socket, address, port, failure);
            failure = detail::socket_error_text(error) + " (" + address_text(address, port) + ")";
            close_socket(socket);
            // Frees a place in flight and makes the next address due on the next turn, without
            // waiting out the delay.
            attempt_failed(race, now);
        }
    }
    // Addresses left over mean the deadline ended the race. Otherwise each one has failed, and the
    // last failure's text stands.
    if (race.in_flight > 0 || race.untried > 0)
        failure = unanswered_text(attempts, order, next, port, limit_seconds);
    return invalid_socket;
}

}  // namespace

socket_handle connect_to_host(const std::string& host, bool numeric, std::uint16_t port,
                              long limit_seconds, std::string& failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
        failure = detail::resolver_error_text(status) + " (resolving " + host + ")";
        return invalid_socket;
    }
    // Keeps the list alive during the race, whose order holds pointers into it, and frees it on
    // return.
    const std::unique_ptr<addrinfo, AddressListDeleter> addresses(found);
    return race_addresses(race_order(found), port, limit_seconds, failure);
}

std::string peer_address(socket_handle socket) {
    // Large enough for an IPv4 or an IPv6 address, whichever the socket uses.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    char text[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, text, sizeof text,
                    nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return text;
}

bool read_small_local_file(const std::string& path, std::size_t limit, std::string& text) {
    const int fd = open_local_for_reading(path.c_str());
    if (fd < 0) return false;
    // One byte more than allowed shows that a file is too big without asking for its size. With a
    // limit of 4, a file of 4 bytes fills 4 of 5 and passes; a longer one fills all 5 and is
    // refused.
    text.assign(limit + 1, '\0');
    std::size_t got = 0;
    long count = 0;
    // A read may give less than was asked for, so it goes on until the end of the file, an error
    // or a full buffer.
    while (got < text.size() && (count = read_local(fd, text.data() + got, text.size() - got)) > 0)
        got += static_cast<std::size_t>(count);
    close_local(fd);
    text.resize(got);
    // When this is false, text may still hold what was read, so callers should look at the result
    // first.
    return count >= 0 && got <= limit;
}

double monotonic_seconds() {
    using clock = std::chrono::steady_clock;
    // Only differences between two results mean anything, as the clock's start is arbitrary.
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

bool cpu_accelerates_aes() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // Both are needed, one for the cipher and one for GCM's authentication.
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
    return false;
#endif
}

}  // namespace platform
