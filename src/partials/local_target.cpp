#include "partials/local_target.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "messages/visible_text.h"
#include "partials/partial_name.h"
#include "partials/partial_notice.h"
#include "partials/partial_trust.h"
#include "partials/resume.h"
#include "platform/platform.h"

namespace {

// As before partial files: truncated, or created with the remote bits.
LocalTarget in_place(LocalTarget target, unsigned long remote_mode) {
    target.partial.clear();
    target.fd = platform::open_local_for_writing(target.path.c_str(), remote_mode);
    return target;
}

// A file at a partial name (or its record's): open when it is the user's
// own, else why it is not used.
struct Found {
    bool missing = false;
    int fd = -1;
    std::string why;
};

std::string open_failure(int error) {
    if (error == ELOOP) return "it is a symbolic link";
    if (error == EISDIR) return "it is a folder";
    return std::strerror(error);
}

// Checked on the open descriptor, so that what is checked is what is written.
Found examine(int fd) {
    Found found;
    platform::LocalFileInfo info{};
    if (!platform::local_file_info(fd, info))
        found.why = std::strerror(errno);
    else
        found.why = distrust({info.regular, true, info.own, info.links, info.others_may_write});
    if (found.why.empty())
        found.fd = fd;
    else
        platform::close_local(fd);
    return found;
}

Found open_own(const std::string& path, bool write) {
    int fd = platform::open_existing_file(path.c_str(), write);
    // Another account's file may be readable only: it is still looked at,
    // so that the line says whose it is.
    const bool read_only = fd < 0 && write && errno == EACCES;
    if (read_only) fd = platform::open_existing_file(path.c_str(), false);
    if (fd >= 0) {
        Found found = examine(fd);
        if (read_only && found.fd >= 0) {
            platform::close_local(found.fd);
            found.fd = -1;
            found.why = std::strerror(EACCES);
        }
        return found;
    }
    Found found;
    found.missing = errno == ENOENT;
    found.why = open_failure(errno);
    return found;
}

std::optional<SourceIdentity> read_record(const std::string& record) {
    const Found found = open_own(record, false);
    if (found.fd < 0) return std::nullopt;
    char text[identity_record_limit + 1];
    const long count = platform::read_local_at(found.fd, text, sizeof text, 0);
    platform::close_local(found.fd);
    if (count < 0 || static_cast<std::size_t>(count) > identity_record_limit) return std::nullopt;
    return parse_identity_record({text, static_cast<std::size_t>(count)});
}

// Written before any data, so that a run killed at any point leaves it.
bool write_record(const std::string& record, const SourceIdentity& source) {
    const int fd = platform::create_private_file(record.c_str());
    if (fd < 0) return false;
    const std::string text = identity_record(source);
    const bool written = platform::write_local(fd, text.data(), text.size()) ==
                         static_cast<long>(text.size());
    if (platform::close_local(fd) && written) return true;
    platform::remove_local(record.c_str());
    return false;
}

// One's own stale record goes; another's keeps the name from being used.
bool clear_record(const std::string& record) {
    const Found old = open_own(record, false);
    if (old.missing) return true;
    if (old.fd < 0) {
        say_not_using(record, old.why);
        return false;
    }
    platform::close_local(old.fd);
    return platform::remove_local(record.c_str());
}

// Continues the user's own partial file when it holds the start of this
// source; the file is left open either way.
bool resume_in(LocalTarget& target, int fd, const std::string& name,
               const std::optional<SourceIdentity>& source) {
    platform::LocalFileInfo info{};
    if (!platform::local_file_info(fd, info)) return false;
    const std::string record = source_record_name(name);
    const ResumePoint point = resume_point(read_record(record), source, info.size);
    if (!point.resumed) {
        say_not_resuming(name, point.problem);
        return false;
    }
    if (!platform::seek_local(fd, point.offset)) return false;
    target.fd = fd;
    target.partial = name;
    target.record = record;
    target.offset = point.offset;
    target.resumed = true;
    return true;
}

// The first of the partial names that is free or holds the user's own file;
// another account's file, a link or a folder there is left alone with one
// line. With `resume`, one's own file is continued when it can be, else it
// is started afresh. False with errno set when no file can be made (EEXIST:
// every name is taken).
bool open_partial(LocalTarget& target, const std::string& first, bool resume,
                  const std::optional<SourceIdentity>& source) {
    bool looked_at_one = false;
    for (int index = 0; index < partial_names; ++index) {
        const std::string name = partial_name_at(first, index);
        const Found found = open_own(name, true);
        if (!found.missing && found.fd < 0) {
            say_not_using(name, found.why);
            continue;
        }
        if (found.fd >= 0) {
            looked_at_one = true;
            if (resume && resume_in(target, found.fd, name, source)) return true;
            platform::close_local(found.fd);
            platform::remove_local(name.c_str());
        }
        const std::string record = source_record_name(name);
        if (!clear_record(record)) continue;
        if (resume && !looked_at_one) say_nothing_to_resume(name);
        looked_at_one = true;
        target.fd = platform::create_private_file(name.c_str());
        if (target.fd < 0 && errno == EEXIST) continue;  // appeared meanwhile
        if (target.fd < 0) return false;
        target.partial = name;
        if (source && write_record(record, *source)) target.record = record;
        return true;
    }
    errno = EEXIST;
    return false;
}

}  // namespace

LocalTarget open_download_target(const Settings& settings, unsigned long remote_mode,
                                 const std::optional<SourceIdentity>& source) {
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
    const std::string first = partial_name(target.path, platform::local_folder_ends);
    if (first.empty()) return in_place(target, remote_mode);
    if (open_partial(target, first, settings.resume, source)) return target;
    // Every name taken by files not the user's: nothing is written.
    if (errno == EEXIST) return target;
    // A folder where no file can be made, while the target may be writable.
    const std::string why = std::strerror(errno);
    target = in_place(target, remote_mode);
    if (target.fd >= 0)
        std::fprintf(stderr, "Writing %s in place: cannot create %s: %s\n",
                     visible_text(target.path).c_str(), visible_text(first).c_str(),
                     why.c_str());
    return target;
}

bool read_local_overlap(const LocalTarget& target, std::string& bytes) {
    const std::uint64_t start = overlap_start(target.offset);
    bytes.resize(static_cast<std::size_t>(target.offset - start));
    const long count = platform::read_local_at(target.fd, bytes.data(), bytes.size(), start);
    return count >= 0 && static_cast<std::size_t>(count) == bytes.size();
}

bool restart_local_target(LocalTarget& target) {
    say_not_resuming(target.partial, source_changed);
    target.offset = 0;
    target.resumed = false;
    return platform::cut_local(target.fd, 0) && platform::seek_local(target.fd, 0);
}

bool prepare_local_replacement(const LocalTarget& target) {
    if (target.partial.empty() || platform::set_local_mode(target.fd, target.mode)) return true;
    std::fprintf(stderr, "setting the local file's permissions %s: %s\n",
                 visible_text(target.partial).c_str(), std::strerror(errno));
    return false;
}

bool replace_local_target(const LocalTarget& target) {
    if (target.partial.empty()) return true;
    if (platform::replace_local(target.partial.c_str(), target.path.c_str())) {
        if (!target.record.empty()) platform::remove_local(target.record.c_str());
        return true;
    }
    std::fprintf(stderr, "Unable to rename %s to %s: %s\n", visible_text(target.partial).c_str(),
                 visible_text(target.path).c_str(), std::strerror(errno));
    return false;
}

void remove_local_partial(const LocalTarget& target) {
    if (target.partial.empty()) return;
    platform::remove_local(target.partial.c_str());
    if (!target.record.empty()) platform::remove_local(target.record.c_str());
}

namespace {

// Where a copy without -inplace:1 puts the partial file: beside the file a
// link names; none beside a device or a pipe.
std::string partial_beside(const std::string& target) {
    platform::LocalPathInfo existing{};
    if (!platform::local_path_info(target.c_str(), existing)) return {};
    if (existing.link && existing.regular) {
        const std::string resolved = platform::resolved_link(target.c_str());
        return resolved.empty() ? std::string() : partial_name(resolved, platform::local_folder_ends);
    }
    if (existing.exists && !existing.regular) return {};
    return partial_name(target, platform::local_folder_ends);
}

bool remove_or_say(const std::string& path) {
    if (platform::remove_local(path.c_str())) return true;
    say_left_behind(path, std::strerror(errno));
    return false;
}

}  // namespace

void remove_stale_local_partial(const std::string& target) {
    const std::string first = partial_beside(target);
    if (first.empty()) return;
    for (int index = 0; index < partial_names; ++index) {
        const std::string name = partial_name_at(first, index);
        const Found found = open_own(name, false);
        if (found.missing) return;
        // Another account's file here would have been passed over by a resume too.
        if (found.fd < 0) continue;
        platform::close_local(found.fd);
        if (!remove_or_say(name)) return;
        print_removed_stale_partial(name, target);
        const Found record = open_own(source_record_name(name), false);
        if (record.fd < 0) return;
        platform::close_local(record.fd);
        remove_or_say(source_record_name(name));
        return;
    }
}
