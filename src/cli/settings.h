// The run's configuration, filled from the command line and read by every stage.
#pragma once

#include <cstdint>
#include <string>

// How to log in: by the fixed order of preference, or the one method asked for.
enum class AuthChoice { automatic, password, keyboard_interactive, publickey };

// -hostkey: an unknown host's key recorded on first use, or refused.
enum class HostKeyPolicy { trust_new, strict };

struct Settings {
    std::string host;        // as given; once connected, as known_hosts names it
    std::string user;
    std::string password;    // also the passphrase of the private key file
    // -p or -passfile gave one; without, a key login sends no password.
    bool password_given = false;
    std::string passfile;    // -passfile: the file whose first line is the password
    std::string localfile;
    std::string remotepath;
    std::string action;      // "get" or "put"
    std::int32_t buffersize = 1000000;
    std::int32_t port = 22;
    std::int32_t compression = 0;  // only whether it is above 0 matters
    std::int32_t verbose = 0;      // above 0: what was negotiated, on stderr
    bool resume = false;     // continue from the partial file an earlier run left
    bool inplace = false;    // write into the target itself, no partial file
    std::int32_t streams = 1;  // SFTP channels the file is copied over, 1 to 16; 0: auto
    std::int32_t connections = 1;  // SSH connections the streams are spread over, 1 to 8
    std::string identity;  // -i: the private key file; empty for the default ones
    AuthChoice auth = AuthChoice::automatic;  // -auth; -i alone means publickey
    bool quiet = false;      // -q: only the report, errors and what a user must know
    HostKeyPolicy hostkey = HostKeyPolicy::trust_new;
    std::int32_t timeout = 0;  // -timeout: seconds for each answer; 0 for the default
    bool preserve = false;   // -preserve: the source's modification and access times
    bool verify = false;     // -verify: compare a hash of both ends before the rename
    std::uint64_t limit = 0;   // -limit: bytes per second for the whole copy; 0 for none
    bool report_json = false;  // -report:json: the outcome as one JSON line at the end
};
