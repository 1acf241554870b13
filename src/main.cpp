// The entry point: command line, connection, SSH session, login, further
// connections, transfer, and the orderly shutdown, in one straight line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <libssh2.h>

#include "cli/command_check.h"
#include "cli/host_address.h"
#include "cli/parser.h"
#include "cli/remote_home.h"
#include "cli/usage.h"
#include "cli/version.h"
#include "connections/more_connections.h"
#include "handshake/algorithms.h"
#include "handshake/handshake.h"
#include "handshake/negotiated.h"
#include "login/authentication.h"
#include "login/password_file.h"
#include "messages/connection_watch.h"
#include "messages/exit_status.h"
#include "messages/failure_reason.h"
#include "messages/progress_lines.h"
#include "messages/run_report.h"
#include "messages/visible_text.h"
#include "platform/home_path.h"
#include "platform/platform.h"
#include "session/answer_limit.h"
#include "session/prompt_acks.h"
#include "transfer/local_check.h"
#include "transfer/sftp_transfer.h"
#include "trust/host_key.h"

namespace {

bool port_in_range(std::int32_t port) { return port >= 1 && port <= 65535; }

// Returns a connected socket, or invalid_socket after saying why there is none.
platform::socket_handle connect_to_server(const HostAddress& address, const Settings& settings,
                                          long limit_seconds) {
    if (address.kind == HostKind::refused) {
        std::fprintf(stderr, "Invalid host '%s': %s.\n", visible_text(settings.host).c_str(),
                     address.problem);
        note_failure_detail(std::string("invalid host: ") + address.problem);
    } else if (!port_in_range(settings.port)) {
        std::fprintf(stderr, "Invalid port %d: it must be from 1 to 65535.\n",
                     static_cast<int>(settings.port));
        note_failure_detail("invalid port");
    } else {
        std::string failure;
        const platform::socket_handle socket =
            platform::connect_to_host(address.dial, address.kind != HostKind::name,
                                      static_cast<std::uint16_t>(settings.port),
                                      limit_seconds, failure);
        if (socket != platform::invalid_socket) return socket;
        print_reason(failure);
    }
    std::fputs("failed to connect!\n", stderr);
    return platform::invalid_socket;
}

// Off: the library's default, no compression. The level is not used.
void configure_compression(LIBSSH2_SESSION* session, std::int32_t compression) {
    if (compression < 1) {
        progress_line(stdout, "Not enabling compression.\n");
        return;
    }
    set_compression_preference(session, true);
    progress_line(stdout, "Enabling compression.\n");
}

// The -p: values stay visible in the process list until overwritten here;
// the settings hold their own copy.
void hide_passwords(platform::Arguments& arguments) {
    for (int i = 1; i < arguments.count(); ++i)
        if (std::strncmp(arguments.vector()[i], "-p:", 3) == 0) arguments.scrub(i, 3);
}

// "~" starts at the home folder here, and at the login folder on the server.
void expand_home_paths(Settings& settings) {
    settings.localfile = platform::expand_home(settings.localfile, platform::home_folder());
    settings.remotepath = remote_home_path(settings.remotepath);
}

void say_streams_that_worked(std::size_t streams, const std::string& why) {
    std::fprintf(stderr,
                 "Not copied: the server closed the connection when asked for another channel "
                 "(-streams:%zu worked; not connecting again: %s)\n",
                 streams, visible_text(why).c_str());
}

// The server closed the connection when asked for one more channel, before
// any data went: the copy is made again, once, over a new connection with
// the streams it had opened, where the login can be repeated without
// asking; otherwise the run ends with the -streams value that worked.
int copy_again(const FirstConnection& first, MoreConnections& more, Settings settings,
               std::size_t streams) {
    std::string why;
    LIBSSH2_SESSION* session = more.open_again(first, settings, why);
    if (!session && why.empty()) return exit_connection;  // another host key: said
    if (!session) {
        say_streams_that_worked(streams, why);
        return exit_incomplete;
    }
    std::fprintf(stderr,
                 "Connecting again: the server closed the connection when asked for another "
                 "channel; copying over %zu stream%s\n",
                 streams, streams == 1 ? "" : "s");
    settings.streams = static_cast<std::int32_t>(streams);
    settings.connections = 1;
    std::size_t again_over = 0;
    const int status = run_transfer(session, {}, settings, again_over);
    if (again_over == 0) return status;
    say_streams_that_worked(again_over, "it was tried once");
    return exit_incomplete;
}

// Everything after a completed handshake; returns the exit status. The
// further connections are shut down on the way out, before the first.
int run_session(LIBSSH2_SESSION* session, platform::socket_handle socket, long limit_seconds,
                const Settings& settings, const std::vector<KnownHostsFile>& known_hosts) {
    if (!verify_host_key(session, settings, known_hosts)) {
        note_failure_detail("host key verification failed");
        return exit_connection;
    }
    FirstConnection first{session, socket, limit_seconds, {}};
    if (!authenticate_user(session, settings, first.login)) return exit_auth_failed;
    MoreConnections more;
    if (!more.open(first, settings)) return exit_connection;
    std::size_t again_over = 0;
    const int status = run_transfer(session, more.sessions(), settings, again_over);
    return again_over > 0 ? copy_again(first, more, settings, again_over) : status;
}

void shut_down(LIBSSH2_SESSION* session, platform::socket_handle socket) {
    give_up_if_silent(session);
    libssh2_session_disconnect_ex(session, SSH_DISCONNECT_BY_APPLICATION,
                                  "Normal Shutdown, Thank you for playing", "");
    libssh2_session_free(session);
    platform::close_socket(socket);
    progress_line(stderr, "all done\n");
    libssh2_exit();
}

// Every way out of the run after the command line is read: -report:json's
// line comes last.
int ended(int status) {
    print_run_report(status);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    platform::fill_closed_standard_streams();
    platform::unbuffer_standard_error();
    platform::line_buffer_standard_output();
    platform::ignore_broken_pipe();
    platform::start_sockets();
    platform::use_utf8_console();
    platform::Arguments arguments(argc, argv);
    const LoneRequest lone = lone_request(arguments.count(), arguments.vector());
    if (lone == LoneRequest::help) print_usage();
    if (lone == LoneRequest::version) print_version();
    if (lone != LoneRequest::none) return exit_success;
    Settings settings;
    const bool parsed = parse_command_line(arguments.count(), arguments.vector(), settings);
    if (settings.report_json) report_as_json(settings.action);
    if (!parsed) {
        print_usage();
        return ended(exit_usage);
    }
    const std::vector<std::string> problems = command_line_problems(settings);
    for (const std::string& problem : problems) std::puts(problem.c_str());
    if (!problems.empty()) {
        note_failure_detail(problems.front());
        return ended(exit_usage);
    }
    hide_passwords(arguments);
    show_progress(!settings.quiet);
    if (!prepare_identity_file(settings)) {
        note_failure_detail("the -i key file cannot be used");
        return ended(exit_usage);
    }
    if (!read_password_file(settings)) {
        note_failure_detail("the -passfile file cannot be used");
        return ended(exit_usage);
    }
    expand_home_paths(settings);
    if (!check_local_file(settings)) return ended(exit_local_file);
    const int init_result = libssh2_init(0);
    if (init_result != 0) {
        std::fprintf(stderr, "libssh2 initialization failed (%d)\n", init_result);
        note_failure_detail("libssh2 initialization failed");
        return ended(exit_usage);
    }
    const HostAddress address = classify_host(settings.host);
    const long limit_seconds = run_answer_limit_seconds(settings.timeout);
    const platform::socket_handle socket = connect_to_server(address, settings, limit_seconds);
    if (socket == platform::invalid_socket) return ended(exit_connection);
    platform::enable_keepalive(socket);
    // From here on the host is named as known_hosts records it.
    settings.host = address.known_hosts_name;

    LIBSSH2_SESSION* session = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
    if (!session) {
        note_failure_detail("the SSH session could not be created");
        return ended(exit_connection);
    }
    configure_compression(session, settings.compression);
    // Read once: the key types stored for this host are asked for first, and
    // the same entries decide on the key the server then shows.
    const std::vector<KnownHostsFile> known_hosts = read_known_hosts_files();
    set_algorithm_preferences(session, stored_host_key_algorithms(
                                           known_hosts,
                                           known_hosts_name(settings.host, settings.port)));
    libssh2_session_set_blocking(session, 1);
    limit_answer_time(session, socket, limit_seconds);
    keep_disconnect_message(session);
    watch_connection(session);
    show_library_texts(settings.verbose > 0);
    acknowledge_promptly(session);
    set_connection_stage("during the SSH handshake");
    std::string server_start;
    const int handshake = perform_handshake(session, socket, server_start);
    if (handshake != 0) {
        std::fprintf(stderr, "Failure establishing SSH session: %d\n", handshake);
        print_handshake_reason(session, handshake, server_start, settings.compression >= 1);
        // Nothing is sent: the memory is handed back only so that leak
        // checkers see a clean exit.
        libssh2_session_free(session);
        return ended(exit_connection);
    }
    print_fingerprint(session);
    if (settings.verbose > 0) print_negotiated(session);

    const int status = run_session(session, socket, limit_seconds, settings, known_hosts);
    shut_down(session, socket);
    return ended(status);
}
