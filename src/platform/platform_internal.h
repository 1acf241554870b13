// Declarations shared by the platform files and nothing else: the socket
// headers of this system, the error texts each platform words its own way,
// and the non-blocking connect each does its own way.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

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

// The last socket call's error code (errno, WSAGetLastError).
int last_socket_error();
// A socket error code worded like strerror's.
std::string socket_error_text(int code);
// getaddrinfo's failure code as text.
std::string resolver_error_text(int code);

// Non-blocking mode off or on; false when the system refuses.
bool set_blocking(socket_handle socket, bool blocking);
// Whether a non-blocking connect's error code means that it goes on.
bool connect_in_progress(int code);
// Waits at most `milliseconds` for the connects of these non-blocking sockets;
// `ended` tells, for each, whether its connect has ended, either way.
void wait_for_connects(const std::vector<socket_handle>& sockets, int milliseconds,
                       std::vector<bool>& ended);

}  // namespace platform::detail
