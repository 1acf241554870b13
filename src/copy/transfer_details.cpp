#include "copy/transfer_details.h"

#include <algorithm>
#include <string>

#include "messages/verbose.h"

namespace {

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

void note_in_flight(InFlight& peak, LIBSSH2_SFTP_HANDLE* handle) {
    if (!peak.sampled) return;
    std::size_t requests = 0;
    const std::size_t bytes = libssh2_sftp_in_flight(handle, &requests);
    peak.most_bytes = std::max(peak.most_bytes, bytes);
    peak.most_requests = std::max(peak.most_requests, requests);
}

void print_window_details(LIBSSH2_SFTP* sftp, std::size_t chunk, bool put, const InFlight& peak) {
    // The windows as they stand after the copy: a server may open the
    // channel with none and grant it in adjustments, so the opening size
    // says little.
    LIBSSH2_CHANNEL* channel = libssh2_sftp_get_channel(sftp);
    const unsigned long receive_window = libssh2_channel_window_read_ex(channel, nullptr, nullptr);
    const unsigned long send_window = libssh2_channel_window_write_ex(channel, nullptr);
    print_detail("Channel window", "receive " + std::to_string(receive_window) +
                                       " bytes, send " + std::to_string(send_window) +
                                       " bytes");
    // libssh2 cuts a call into requests of its own size (30000 bytes for reads,
    // 64 KiB from a server that lists limits@openssh.com).
    print_detail("Requests in flight",
                 "at most " + std::to_string(peak.most_requests) + ", " +
                     std::to_string(peak.most_bytes) + " bytes (" +
                     std::to_string(chunk) + " bytes per " + (put ? "write" : "read") +
                     " call)");
}
