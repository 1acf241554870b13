#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <libssh2.h>

#include "messages/connection_watch.h"

// Each of a run's sessions is watched, and watching one twice must not make
// the wrappers call themselves: the server's close is still seen, once.
TEST(ConnectionWatch, SeesTheCloseOfEverySessionWatchedOnceOrTwice) {
    ASSERT_EQ(libssh2_init(0), 0);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    shutdown(ends[1], SHUT_WR);  // the server ends before its version line
    LIBSSH2_SESSION* other = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
    LIBSSH2_SESSION* session = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(other && session);
    watch_connection(other);
    watch_connection(session);
    watch_connection(session);
    libssh2_session_set_blocking(session, 1);
    EXPECT_NE(libssh2_session_handshake(session, ends[0]), 0);
    EXPECT_EQ(connection_end().kind, ConnectionEnd::Kind::closed);
    libssh2_session_free(session);
    libssh2_session_free(other);
    close(ends[0]);
    close(ends[1]);
    libssh2_exit();
}
