// The portability layer's code that is the same on every system: name
// lookup and connecting, the clock, the CPU's features.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <chrono>
#include <memory>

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
    if (getnameinfo(address.ai_addr, static_cast<socklen_t>(address.ai_addrlen), text,
                    sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return "unknown address";
    return text;
}

struct AddressListDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

socket_handle connect_to_host(const std::string& host, bool numeric, std::uint16_t port,
                              std::string& failure) {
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
    const std::unique_ptr<addrinfo, AddressListDeleter> addresses(found);
    for (const addrinfo* address = found; address; address = address->ai_next) {
        const socket_handle candidate =
            socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (candidate != invalid_socket) {
            set_socket_options(candidate);
            const auto length = static_cast<socklen_t>(address->ai_addrlen);
            if (connect(candidate, address->ai_addr, length) == 0) return candidate;
        }
        const std::string error = detail::socket_error_text();  // before anything else sets errno
        failure = error + " (" + numeric_address(*address) + " port " + std::to_string(port) + ")";
        if (candidate != invalid_socket) close_socket(candidate);
    }
    return invalid_socket;
}

double monotonic_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

bool cpu_accelerates_aes() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
    return false;
#endif
}

}  // namespace platform
