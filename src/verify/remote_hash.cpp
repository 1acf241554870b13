#include "verify/remote_hash.h"

#include <algorithm>
#include <vector>

#include "messages/failure_reason.h"
#include "messages/visible_text.h"
#include "platform/platform.h"
#include "verify/hash_output.h"

namespace {

std::string sftp_reason(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const std::string& path) {
    if (server_refused(session, sftp)) return refusal_text(path, libssh2_sftp_last_error(sftp));
    return session_reason_text(session);
}

std::string_view extension_data(LIBSSH2_SFTP* sftp, std::string_view wanted, bool& listed) {
    const char* name = nullptr;
    const char* data = nullptr;
    std::size_t name_length = 0;
    std::size_t data_length = 0;
    for (unsigned int i = 0; libssh2_sftp_server_extension(sftp, i, &name, &name_length, &data,
                                                          &data_length) == 0;
         ++i) {
        if (std::string_view(name, name_length) != wanted) continue;
        listed = true;
        return std::string_view(data, data_length);
    }
    listed = false;
    return {};
}

// The reply is the algorithm's name and one digest: a few dozen bytes.
constexpr std::size_t reply_limit = 512;

RemoteHash hash_by_check_file(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                              LIBSSH2_SFTP_HANDLE* handle, const std::string& path,
                              HashAlgorithm algorithm) {
    RemoteHash hash{{}, algorithm, "check-file-handle", {}, 0};
    const std::string asked = hash_wire_name(algorithm);
    unsigned char reply[reply_limit];
    std::size_t length = 0;
    if (libssh2_sftp_check_file_handle(handle, asked.data(), asked.size(), reply, sizeof reply,
                                       &length) != 0) {
        hash.problem = "check-file-handle failed: " + sftp_reason(session, sftp, path);
        return hash;
    }
    const auto parsed = parse_check_file_reply(
        std::string_view(reinterpret_cast<const char*>(reply), length), algorithm);
    if (parsed)
        hash.hex = parsed->hex;
    else
        hash.problem = "the server's check-file-handle reply is not one " +
                       std::string(hash_label(algorithm)) + " of the file";
    return hash;
}

// A file opened here for the extension: the one written is open for
// writing only.
RemoteHash hash_by_check_file_name(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                                   const std::string& path, HashAlgorithm algorithm) {
    LIBSSH2_SFTP_HANDLE* handle =
        libssh2_sftp_open_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                             LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (!handle)
        return {{}, algorithm, "check-file-handle",
                "the file could not be opened for check-file-handle: " +
                    sftp_reason(session, sftp, path),
                0};
    RemoteHash hash = hash_by_check_file(session, sftp, handle, path, algorithm);
    libssh2_sftp_close_handle(handle);
    return hash;
}

// The name arrives on standard input, read whole (a trailing newline of
// the name survives the '.'), and is opened as the command's standard input:
// the command line holds no outside text. Single quotes around the script
// keep every shell a login may have (sh, bash, zsh, csh, fish) from reading
// it: it holds no quote, backslash or '!'.
std::string hash_command(const char* program) {
    return std::string("sh -c 'f=$(cat; echo .) && exec ") + program + " < \"${f%.}\"'";
}

// More than one digest's line is not a digest: what is read stops there.
constexpr std::size_t output_limit = 256;

struct CommandResult {
    bool ran = false;   // the channel opened and the command was started
    std::string output;
    std::string errors;  // its first bytes of standard error
    int exit_status = -1;
    std::string problem;
};

bool send_all(LIBSSH2_CHANNEL* channel, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t sent = libssh2_channel_write(channel, text.data() + done, text.size() - done);
        if (sent < 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return libssh2_channel_send_eof(channel) == 0;
}

// Reads one stream of the channel to its end, or until it holds more than
// `limit` bytes: a server that sends without end is not read for ever.
bool read_stream(LIBSSH2_CHANNEL* channel, int stream, std::size_t limit, std::string& text) {
    char buffer[1024];
    while (text.size() <= limit) {
        const ssize_t count = libssh2_channel_read_ex(channel, stream, buffer, sizeof buffer);
        if (count < 0) return false;
        if (count == 0) return true;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return true;
}

// Sends the name, then reads what the command printed and its status. Too
// much output to be a digest is not read further, nor are its errors or
// its status waited for. False when the channel failed.
bool talk_to(LIBSSH2_CHANNEL* channel, const std::string& path, CommandResult& result) {
    if (!send_all(channel, path) || !read_stream(channel, 0, output_limit, result.output))
        return false;
    if (result.output.size() > output_limit) return true;
    if (!read_stream(channel, SSH_EXTENDED_DATA_STDERR, output_limit, result.errors)) return false;
    if (libssh2_channel_close(channel) == 0 && libssh2_channel_wait_closed(channel) == 0)
        result.exit_status = libssh2_channel_get_exit_status(channel);
    return true;
}

CommandResult run_hash_command(LIBSSH2_SESSION* session, const char* program,
                               const std::string& path) {
    CommandResult result;
    LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(session);
    if (!channel) {
        result.problem = "the server opened no channel for a hash command (" +
                         session_reason_text(session) + ")";
        return result;
    }
    const std::string command = hash_command(program);
    if (libssh2_channel_exec(channel, command.c_str()) != 0)
        result.problem = "the server runs no commands for this account (" +
                         session_reason_text(session) + ")";
    else if (!talk_to(channel, path, result))
        result.problem = "the hash command's channel failed (" + session_reason_text(session) + ")";
    else
        result.ran = true;
    libssh2_channel_free(channel);
    return result;
}

// What a command's failure shows: its exit status and the start of its
// error output, made safe for a terminal.
std::string failed_command_text(const char* program, const CommandResult& result) {
    std::string text = std::string(program) + " printed no SHA-256 of the file";
    if (result.exit_status >= 0) text += " (exit status " + std::to_string(result.exit_status);
    const std::string first_line = result.errors.substr(0, result.errors.find('\n'));
    if (!first_line.empty()) text += (result.exit_status >= 0 ? ": " : " (") + first_line;
    if (result.exit_status >= 0 || !first_line.empty()) text += ")";
    return visible_text(text);
}

// 127: the shell found no such command, so the next one is tried.
constexpr int command_not_found = 127;

RemoteHash hash_by_command(LIBSSH2_SESSION* session, const std::string& path) {
    RemoteHash hash;
    for (const char* program : {"sha256sum", "shasum -a 256"}) {
        const CommandResult result = run_hash_command(session, program, path);
        hash.source = program;
        if (!result.ran) {
            hash.problem = visible_text(result.problem);
            return hash;
        }
        const auto digest = parse_hash_output(result.output, hash_length(HashAlgorithm::sha256));
        if (digest && result.exit_status == 0) {
            hash.hex = *digest;
            return hash;
        }
        hash.problem = failed_command_text(program, result);
        if (result.exit_status != command_not_found) return hash;
    }
    return hash;
}

}  // namespace

std::optional<HashAlgorithm> check_file_choice_from(std::string_view data) {
    if (data.empty()) return HashAlgorithm::sha256;
    for (const HashAlgorithm algorithm :
         {HashAlgorithm::sha256, HashAlgorithm::sha1, HashAlgorithm::md5}) {
        std::string_view rest = data;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            if (rest.substr(0, comma) == hash_wire_name(algorithm)) return algorithm;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return std::nullopt;
}

std::optional<HashAlgorithm> check_file_choice(LIBSSH2_SFTP* sftp) {
    bool listed = false;
    const std::string_view data = extension_data(sftp, "check-file", listed);
    if (!listed) return std::nullopt;
    return check_file_choice_from(data);
}

RemoteHash hash_on_server(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                          LIBSSH2_SFTP_HANDLE* readable, const std::string& path,
                          std::optional<HashAlgorithm> check_file) {
    const double start = platform::monotonic_seconds();
    const auto by_check_file = [&](HashAlgorithm algorithm) {
        return readable ? hash_by_check_file(session, sftp, readable, path, algorithm)
                        : hash_by_check_file_name(session, sftp, path, algorithm);
    };
    RemoteHash hash;
    if (check_file) hash = by_check_file(*check_file);
    if (hash.hex.empty()) {
        const std::string earlier = hash.problem;
        hash = hash_by_command(session, path);
        if (!earlier.empty() && hash.hex.empty()) hash.problem = earlier + "; " + hash.problem;
    }
    // Some servers answer check-file-handle without listing it (ProFTPD's
    // mod_sftp at SFTP version 3); asked last, since a server is only bound
    // to refuse a request it does not know. The refusal is no news.
    if (hash.hex.empty() && !check_file) {
        const RemoteHash unlisted = by_check_file(HashAlgorithm::sha256);
        if (!unlisted.hex.empty()) hash = unlisted;
    }
    hash.seconds = platform::monotonic_seconds() - start;
    return hash;
}
