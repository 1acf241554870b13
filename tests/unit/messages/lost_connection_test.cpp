/*
 * Checks how the result of a socket call is read as the state of a connection, and how that state
 * is worded. connection_end_of takes a byte count or a negated errno, and lost_connection_text
 * joins a kind and an error with the stage the run had reached.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "messages/lost_connection.h"

using Kind = ConnectionEnd::Kind;

TEST(LostConnection, ReadsEachSocketResult) {
    struct Case {
        long result;
        // Tells a receive from a send, which decides what 0 means: on a receive the peer has ended
        // the stream.
        bool received;
        Kind kind;
        std::string error;
    };
    // -EAGAIN means only that the socket is not ready, so the connection stays open. -EPIPE counts
    // as closed without an error text, while a reset or a time-out is broken and keeps its text.
    const Case cases[] = {
        {512, true, Kind::open, ""},
        {512, false, Kind::open, ""},
        {-EAGAIN, true, Kind::open, ""},
        {-EAGAIN, false, Kind::open, ""},
        {0, false, Kind::open, ""},  // a send of nothing ends nothing
        {0, true, Kind::closed, ""},
        {-EPIPE, false, Kind::closed, ""},
        {-ECONNRESET, true, Kind::broken, "Connection reset by peer"},
        {-ECONNRESET, false, Kind::broken, "Connection reset by peer"},
        {-ETIMEDOUT, true, Kind::broken, "Connection timed out"},
    };
    for (const Case& c : cases) {
        const ConnectionEnd end = connection_end_of(c.result, c.received, c.error);
        EXPECT_EQ(end.kind, c.kind) << c.result << " " << c.received;
        EXPECT_EQ(end.error, c.kind == Kind::broken ? c.error : "") << c.result;
    }
}

TEST(LostConnection, NamesTheStage) {
    struct Case {
        ConnectionEnd end;
        std::string stage;
        std::string text;
    };
    // Stage and error may each be empty: the sentence then ends earlier, with no stray blank or
    // empty brackets. An open connection gives no text even when a stage is named.
    const Case cases[] = {
        {{Kind::open, ""}, "during the upload", ""},
        {{Kind::closed, ""}, "while waiting for the answer to the password",
         "the server closed the connection while waiting for the answer to the password"},
        {{Kind::closed, ""}, "during the download",
         "the server closed the connection during the download"},
        {{Kind::broken, "Connection reset by peer"}, "during the upload",
         "the connection was lost during the upload (Connection reset by peer)"},
        {{Kind::closed, ""}, "", "the server closed the connection"},
        {{Kind::broken, "Connection reset by peer"}, "",
         "the connection was lost (Connection reset by peer)"},
        {{Kind::broken, ""}, "while starting SFTP", "the connection was lost while starting SFTP"},
    };
    for (const Case& c : cases) EXPECT_EQ(lost_connection_text(c.end, c.stage), c.text);
}
