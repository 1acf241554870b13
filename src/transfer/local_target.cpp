#include "transfer/local_target.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "messages/visible_text.h"
#include "platform/platform.h"
#include "transfer/partial_name.h"
#include "transfer/resume.h"

namespace {

// As before partial files: truncated, or created with the remote bits.
LocalTarget in_place(LocalTarget target, unsigned long remote_mode) {
    target.partial.clear();
    target.fd = platform::open_local_for_writing(target.path.c_str(), remote_mode);
    return target;
}

// Continues after what the file holds, if that is possible.
LocalTarget continue_in(LocalTarget target, int fd, bool size_known, std::uint64_t size) {
    platform::LocalFileInfo info{};
    if (!platform::local_file_info(fd, info)) {
        platform::close_local(fd);
        target.fd = -1;
        return target;
    }
    const ResumePoint point = resume_point(true, info.size, size_known, size);
    if (point.refused || !platform::seek_local(fd, point.offset)) {
        const std::string& name = target.partial.empty() ? target.path : target.partial;
        std::fprintf(stderr, "Cannot resume from %s: %s\n", visible_text(name).c_str(),
                     point.refused ? point.problem.c_str() : std::strerror(errno));
        platform::close_local(fd);
        target.refused = true;
        return target;
    }
    target.fd = fd;
    target.offset = point.offset;
    target.resumed = true;
    return target;
}

// A partial file an earlier run left, or a shorter target when there is none
// (as OpenSSH's reget does, in place). Nothing to continue starts afresh.
bool resume_existing(LocalTarget& target, const platform::LocalPathInfo& existing,
                     bool size_known, std::uint64_t size) {
    const int fd = platform::open_existing_for_writing(target.partial.c_str());
    if (fd >= 0) {
        target = continue_in(target, fd, size_known, size);
        return true;
    }
    if (errno != ENOENT) return true;
    if (!existing.exists) return false;
    target.partial.clear();
    const int in_place_fd = platform::open_existing_for_writing(target.path.c_str());
    if (in_place_fd < 0) return true;
    target = continue_in(target, in_place_fd, size_known, size);
    return true;
}

}  // namespace

LocalTarget open_download_target(const Settings& settings, unsigned long remote_mode,
                                 bool size_known, std::uint64_t size) {
    LocalTarget target;
    target.path = settings.localfile;
    if (settings.inplace) return in_place(target, remote_mode);
    platform::LocalPathInfo existing{};
    if (!platform::local_path_info(target.path.c_str(), existing))
        return in_place(target, remote_mode);
    // A link's own file is replaced, as an editor does, and the link stays.
    if (existing.link && existing.regular) {
        target.path = platform::resolved_link(settings.localfile.c_str());
        if (target.path.empty() || !platform::local_path_info(target.path.c_str(), existing)) {
            target.path = settings.localfile;
            return in_place(target, remote_mode);
        }
    }
    // A device, a pipe or a dangling link cannot be replaced by a file.
    if (existing.exists && !existing.regular) return in_place(target, remote_mode);
    target.mode = existing.exists ? existing.mode : remote_mode & ~platform::creation_mask();
    target.partial = partial_name(target.path, platform::local_folder_ends);
    if (target.partial.empty()) return in_place(target, remote_mode);
    // Handled when there was something to continue; a file that cannot be
    // opened then fails the copy rather than being emptied.
    if (settings.resume && resume_existing(target, existing, size_known, size)) return target;

    target.fd = platform::create_private_file(target.partial.c_str());
    if (target.fd < 0 && errno == EEXIST) {
        // Left by an earlier run; this one starts afresh.
        platform::remove_local(target.partial.c_str());
        target.fd = platform::create_private_file(target.partial.c_str());
    }
    if (target.fd >= 0) return target;
    // A folder where no file can be made, while the target may be writable.
    const std::string why = std::strerror(errno);
    const std::string partial = target.partial;
    target = in_place(target, remote_mode);
    if (target.fd >= 0)
        std::fprintf(stderr, "Writing %s in place: cannot create %s: %s\n",
                     visible_text(target.path).c_str(), visible_text(partial).c_str(),
                     why.c_str());
    return target;
}

bool prepare_local_replacement(const LocalTarget& target) {
    if (target.partial.empty() || platform::set_local_mode(target.fd, target.mode)) return true;
    std::perror("setting the local file's permissions");
    return false;
}

bool replace_local_target(const LocalTarget& target) {
    if (target.partial.empty() ||
        platform::replace_local(target.partial.c_str(), target.path.c_str()))
        return true;
    std::fprintf(stderr, "Unable to rename %s to %s: %s\n", visible_text(target.partial).c_str(),
                 visible_text(target.path).c_str(), std::strerror(errno));
    return false;
}
