#include "transfer/transfer_details.h"

#include <string>

#include "messages/verbose.h"

namespace {

// libssh2's read-ahead and write-behind (scripts/patches) keep at most this
// many bytes of requests outstanding, never more than the window allows.
constexpr unsigned long in_flight_limit = 2UL * 1024 * 1024;

std::string extension_list(LIBSSH2_SFTP* sftp) {
    std::string list;
    const char* name = nullptr;
    const char* data = nullptr;
    std::size_t name_length = 0;
    std::size_t data_length = 0;
    for (unsigned int i = 0; libssh2_sftp_server_extension(sftp, i, &name, &name_length, &data,
                                                          &data_length) == 0;
         ++i) {
        if (i > 0) list += ", ";
        list.append(name, name_length);
        list += '=';
        list.append(data, data_length);
    }
    return list.empty() ? "(none)" : list;
}

}  // namespace

void print_sftp_details(LIBSSH2_SFTP* sftp) {
    print_detail("SFTP protocol version", std::to_string(libssh2_sftp_version(sftp)));
    print_detail("SFTP extensions", extension_list(sftp));
}

void print_window_details(LIBSSH2_SFTP* sftp, std::size_t request_size) {
    // The windows as they stand after the copy: a server may open the
    // channel with none and grant it in adjustments, so the opening size
    // says little.
    LIBSSH2_CHANNEL* channel = libssh2_sftp_get_channel(sftp);
    const unsigned long receive_window = libssh2_channel_window_read_ex(channel, nullptr, nullptr);
    const unsigned long send_window = libssh2_channel_window_write_ex(channel, nullptr);
    print_detail("Channel window", "receive " + std::to_string(receive_window) +
                                       " bytes, send " + std::to_string(send_window) +
                                       " bytes");
    print_detail("Requests in flight", std::to_string(request_size) + " bytes each, at most " +
                                           std::to_string(in_flight_limit) + " bytes");
}
