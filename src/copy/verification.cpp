/*
 * Hashes a copy's local bytes and compares the digest with one of the remote file. The state lives
 * in Copy: start_verification creates the hash feed, hash_up_to tops it up, finish_local_digests
 * turns it into digests, and verify_copy then picks the one matching the server's algorithm. A
 * failed local read is remembered there and ends as not_verified, not as a mismatch.
 */
#include "copy/verification.h"

#include <cstdio>

#include "messages/verbose.h"
#include "messages/visible_text.h"
#include "verify/remote_hash.h"

void start_verification(Copy& copy, const Settings& settings) {
    if (!settings.verify) return;
    copy.check_file = check_file_choice(copy.sftp);
    copy.hash_algorithms = {HashAlgorithm::sha256};
    if (copy.check_file && *copy.check_file != HashAlgorithm::sha256)
        copy.hash_algorithms.push_back(*copy.check_file);
    copy.hash = std::make_unique<HashFeed>(copy.hash_algorithms, copy.chunk);
    hash_up_to(copy, copy.resumed_at);
}

void hash_up_to(Copy& copy, std::uint64_t prefix) {
    // Bytes already handed over are not read again: with 100 handed, a prefix of 80 does nothing.
    // After one failed read, later calls do nothing either.
    if (copy.hash && !copy.local_unreadable && prefix > copy.hash->handed())
        copy.local_unreadable = !copy.hash->add_from(copy.local, prefix);
}

void finish_local_digests(Copy& copy) {
    if (!copy.hash) return;
    // Resumed at 100 with a total of 50, this fills the feed up to byte 150 before it is finished.
    hash_up_to(copy, copy.resumed_at + copy.total);
    copy.local_digests = copy.hash->finish();
    copy.hash.reset();
}

namespace {

// The local digest made with the algorithm the server used; empty for none.
std::string local_digest(const Copy& copy, HashAlgorithm algorithm) {
    // Digests pair with algorithms by index; the second bound covers digests that were not made.
    for (std::size_t i = 0; i < copy.hash_algorithms.size() && i < copy.local_digests.size(); ++i)
        if (copy.hash_algorithms[i] == algorithm) return copy.local_digests[i];
    return {};
}

}  // namespace

Verdict verify_copy(Copy& copy, const Settings& settings, LIBSSH2_SFTP_HANDLE* readable,
                    const std::string& remote_path) {
    if (copy.local_unreadable) {
        std::fprintf(stderr, "Not verified: %s could not be read back for its digest\n",
                     visible_text(copy.local_name).c_str());
        return Verdict::not_verified;
    }
    const RemoteHash remote =
        hash_on_server(copy.session, copy.sftp, readable, remote_path, copy.check_file);
    copy.remote_hash_seconds += remote.seconds;
    if (settings.verbose > 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", remote.seconds);
        print_detail("Server's hash", std::string(seconds) + " seconds (" + remote.source + ")");
    }
    const std::string ours = local_digest(copy, remote.algorithm);
    // Checked before the comparison, since two empty strings would compare equal and count as
    // verified.
    if (remote.hex.empty() || ours.empty()) {
        std::fprintf(stderr, "Not verified: %s\n",
                     remote.hex.empty() ? remote.problem.c_str()
                                        : "the local digest could not be computed");
        return Verdict::not_verified;
    }
    const char* label = hash_label(remote.algorithm);
    if (ours == remote.hex) {
        std::printf("Verified: %s %s of both ends (the server's from %s)\n", label, ours.c_str(),
                    remote.source.c_str());
        return Verdict::verified;
    }
    std::fprintf(stderr, "Verification failed: %s of %s is %s, the server's (%s) of %s is %s\n",
                 label, visible_text(copy.local_name).c_str(), ours.c_str(),
                 remote.source.c_str(), visible_text(remote_path).c_str(), remote.hex.c_str());
    return Verdict::differs;
}
