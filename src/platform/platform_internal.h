// Declarations shared by the platform files and nothing else: the socket
// headers of this system and the error texts each platform words its own way.
#pragma once

#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace platform::detail {

// The last socket call's error, worded like strerror's.
std::string socket_error_text();
// getaddrinfo's failure code as text.
std::string resolver_error_text(int code);

}  // namespace platform::detail
