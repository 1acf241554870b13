#include "transfer/sftp_transfer.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <libssh2_sftp.h>

#include "copy/transfer_details.h"
#include "messages/connection_watch.h"
#include "messages/exit_status.h"
#include "messages/failure_reason.h"
#include "messages/progress_lines.h"
#include "partials/folder_target.h"
#include "session/answer_limit.h"
#include "transfer/download.h"
#include "transfer/sftp_start_text.h"
#include "transfer/upload.h"

namespace {

std::string_view start_text(LIBSSH2_SESSION* session, int stream) {
    const char* text = nullptr;
    const std::size_t length = libssh2_sftp_init_text(session, stream, &text);
    return text ? std::string_view(text, length) : std::string_view();
}

// A login script or a forced command that prints text before or instead of
// the SFTP server explains the failure in its own words; nothing timed out.
// One that printed nothing (OpenSSH's sshd drops a subsystem's standard
// error) at least did not start SFTP.
void print_start_reason(LIBSSH2_SESSION* session) {
    const std::string text = text_instead_of_sftp(start_text(session, 0), start_text(session, 1));
    if (!text.empty()) {
        print_reason(text);
        return;
    }
    std::string reason = session_reason_text(session);
    if (reason == closed_sftp_channel_text) reason += " before SFTP started";
    print_reason(reason);
}

// Closing the SFTP channel waits for the server's answer.
void shut_down_sftp(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
    give_up_if_silent(session);
    libssh2_sftp_shutdown(sftp);
}

}  // namespace

int run_transfer(LIBSSH2_SESSION* session, const std::vector<LIBSSH2_SESSION*>& more_sessions,
                 const Settings& settings, std::size_t& again_over) {
    progress_line(stderr, "libssh2_sftp_init()!\n");
    set_connection_stage("while starting SFTP");
    LIBSSH2_SFTP* sftp = libssh2_sftp_init(session);
    if (!sftp) {
        std::fputs("Unable to init SFTP session\n", stderr);
        print_start_reason(session);
        return exit_sftp_failed;
    }
    if (settings.verbose > 0) print_sftp_details(sftp);
    const std::optional<Settings> target = with_folder_target(sftp, settings);
    const int status =
        !target                   ? exit_local_file
        : target->action == "get" ? run_download(session, more_sessions, sftp, *target, again_over)
                                  : run_upload(session, more_sessions, sftp, *target, again_over);
    shut_down_sftp(session, sftp);
    return status;
}
