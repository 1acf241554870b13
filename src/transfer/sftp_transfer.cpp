#include "transfer/sftp_transfer.h"

#include <cstdio>

#include <libssh2_sftp.h>

#include "messages/exit_status.h"
#include "messages/failure_reason.h"
#include "messages/progress_lines.h"
#include "session/answer_limit.h"
#include "transfer/download.h"
#include "transfer/folder_target.h"
#include "transfer/transfer_details.h"
#include "transfer/upload.h"

namespace {

// Closing the SFTP channel waits for the server's answer.
void shut_down_sftp(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
    give_up_if_silent(session);
    libssh2_sftp_shutdown(sftp);
}

}  // namespace

std::size_t chunk_size(std::int32_t buffersize, std::size_t fixed) {
    if (buffersize >= 1 && static_cast<std::size_t>(buffersize) <= fixed)
        return static_cast<std::size_t>(buffersize);
    return fixed;
}

int run_transfer(LIBSSH2_SESSION* session, const Settings& settings) {
    progress_line(stderr, "libssh2_sftp_init()!\n");
    LIBSSH2_SFTP* sftp = libssh2_sftp_init(session);
    if (!sftp) {
        std::fputs("Unable to init SFTP session\n", stderr);
        print_session_reason(session);
        return exit_sftp_failed;
    }
    if (settings.verbose > 0) print_sftp_details(sftp);
    const Settings target = with_folder_target(sftp, settings);
    const int status = target.action == "get" ? run_download(session, sftp, target)
                                              : run_upload(session, sftp, target);
    shut_down_sftp(session, sftp);
    return status;
}
