/*
 * Turns one socket result into a state, and a state into a sentence for the user; neither function
 * keeps anything between calls.
 */
#include "messages/lost_connection.h"

#include <cerrno>

ConnectionEnd connection_end_of(long result, bool received, std::string_view error_text) {
    // Sending 0 bytes says nothing about the peer, so only a receive of 0 gets past this line and
    // counts as closed.
    if (result > 0 || result == -EAGAIN || (result == 0 && !received)) return {};
    if (result == 0 || result == -EPIPE) return {ConnectionEnd::Kind::closed, {}};
    return {ConnectionEnd::Kind::broken, std::string(error_text)};
}

std::string lost_connection_text(const ConnectionEnd& end, std::string_view stage) {
    if (end.kind == ConnectionEnd::Kind::open) return {};
    std::string text = end.kind == ConnectionEnd::Kind::closed ? "the server closed the connection"
                                                               : "the connection was lost";
    if (!stage.empty()) {
        text += ' ';
        text += stage;
    }
    if (end.kind == ConnectionEnd::Kind::broken && !end.error.empty())
        text += " (" + end.error + ")";
    return text;
}
