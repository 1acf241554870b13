#include "partials/remote_target.h"

#include <cstdio>
#include <random>

#include "messages/failure_reason.h"
#include "messages/visible_text.h"
#include "partials/mode_wish.h"
#include "partials/partial_name.h"
#include "partials/partial_notice.h"
#include "partials/partial_trust.h"
#include "partials/resume.h"

namespace {

unsigned int length_of(const std::string& path) { return static_cast<unsigned int>(path.size()); }

// unknown: the server refused to look; untyped: it answered without a type.
enum class Found { missing, regular, link, other, untyped, unknown };

// LSTAT, so that a link is not taken for the file it names: renaming over it
// would replace the link, writing through it would change another file.
Found look_up(LIBSSH2_SFTP* sftp, const std::string& path, LIBSSH2_SFTP_ATTRIBUTES& attributes) {
    if (libssh2_sftp_stat_ex(sftp, path.c_str(), length_of(path), LIBSSH2_SFTP_LSTAT,
                             &attributes) != 0)
        return libssh2_sftp_last_error(sftp) == LIBSSH2_FX_NO_SUCH_FILE ? Found::missing
                                                                        : Found::unknown;
    if (!(attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)) return Found::untyped;
    if (LIBSSH2_SFTP_S_ISLNK(attributes.permissions)) return Found::link;
    return LIBSSH2_SFTP_S_ISREG(attributes.permissions) ? Found::regular : Found::other;
}

constexpr unsigned long in_place = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
// Always a new file, so that nothing planted under that name (a link) is
// written through.
constexpr unsigned long exclusive = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL;

LIBSSH2_SFTP_HANDLE* open_remote_file(LIBSSH2_SFTP* sftp, const std::string& path,
                                      unsigned long flags, unsigned long mode) {
    return libssh2_sftp_open_ex(sftp, path.c_str(), length_of(path), flags,
                                static_cast<long>(mode), LIBSSH2_SFTP_OPENFILE);
}

bool remove_remote(LIBSSH2_SFTP* sftp, const std::string& path) {
    return libssh2_sftp_unlink_ex(sftp, path.c_str(), length_of(path)) == 0;
}

// A file this run meant to remove that stays is named, so that it is not
// left unnoticed beside the target. The call's own result tells a refusal
// (whose status is then the server's answer to it) from a failed connection.
bool remove_or_say(LIBSSH2_SFTP* sftp, const std::string& path) {
    const int result = libssh2_sftp_unlink_ex(sftp, path.c_str(), length_of(path));
    if (result == 0) return true;
    const unsigned long status = libssh2_sftp_last_error(sftp);
    say_left_behind(path, result == LIBSSH2_ERROR_SFTP_PROTOCOL && status != LIBSSH2_FX_OK
                              ? std::string("the server refused to remove it: ") +
                                    sftp_status_text(status)
                              : std::string("it could not be removed"));
    return false;
}

// The folder of `path` has no write bit for group or others, as the server
// reports it.
bool in_private_folder(LIBSSH2_SFTP* sftp, const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    return libssh2_sftp_stat_ex(sftp, folder.c_str(), length_of(folder), LIBSSH2_SFTP_STAT,
                                &attributes) == 0 &&
           (attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
           LIBSSH2_SFTP_S_ISDIR(attributes.permissions) && !(attributes.permissions & 022);
}

// A new partial file on a server that shows no owner, in a folder others may
// write to: a later run could not tell it is this account's.
bool owner_untold_in_shared_folder(LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* partial,
                                   const std::string& path) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    return libssh2_sftp_fstat(partial, &attributes) == 0 &&
           !(attributes.flags & LIBSSH2_SFTP_ATTR_UIDGID) && !in_private_folder(sftp, path);
}

// The owner this account's new files get on the server, which an SFTP
// server reports for no account: taken from an empty file made for the
// purpose beside the partial file, and removed at once. Asked once a run,
// and only when a file is found at a partial name.
class NewFileOwner {
  public:
    NewFileOwner(LIBSSH2_SFTP* sftp, std::string beside) : sftp_(sftp), beside_(std::move(beside)) {}
    std::optional<unsigned long> uid() {
        if (!asked_) uid_ = ask();
        asked_ = true;
        return uid_;
    }
    // The folder of the partial files has no write bit for group or others,
    // as the server reports it.
    bool private_folder() {
        if (!folder_asked_) private_ = folder_is_private();
        folder_asked_ = true;
        return private_;
    }

  private:
    bool folder_is_private() const { return in_private_folder(sftp_, beside_); }

    std::optional<unsigned long> ask() {
        std::random_device random;
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".probe-%08x%08x", random(), random());
        const std::string probe = beside_ + suffix;
        LIBSSH2_SFTP_HANDLE* handle = open_remote_file(sftp_, probe, exclusive, 0600);
        if (!handle) return std::nullopt;
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        const bool known =
            libssh2_sftp_fstat(handle, &attributes) == 0 && (attributes.flags & LIBSSH2_SFTP_ATTR_UIDGID);
        libssh2_sftp_close_handle(handle);
        remove_or_say(sftp_, probe);
        if (!known) return std::nullopt;
        return attributes.uid;
    }

    LIBSSH2_SFTP* sftp_;
    std::string beside_;
    bool asked_ = false;
    std::optional<unsigned long> uid_;
    bool folder_asked_ = false;
    bool private_ = false;
};

// Empty for this account's own file that nobody else can change, else why
// it is not used. SFTP gives no link count: a second name of a file cannot
// be seen, and so a hard link to one of this account's files is not told
// apart from its partial file (the overlap check still holds).
std::string why_not_own(Found found, const LIBSSH2_SFTP_ATTRIBUTES& attributes,
                        NewFileOwner& owner) {
    if (found == Found::link) return "it is a symbolic link";
    if (found == Found::untyped) return "the server does not say what it is";
    FoundFile file;
    file.regular = found == Found::regular;
    const std::optional<unsigned long> uid =
        file.regular ? owner.uid() : std::optional<unsigned long>{};
    file.owner_known = uid && (attributes.flags & LIBSSH2_SFTP_ATTR_UIDGID);
    file.own = file.owner_known && attributes.uid == *uid;
    file.others_may_write = (attributes.permissions & 022) != 0;
    file.private_folder = file.regular && !file.owner_known && owner.private_folder();
    return distrust(file);
}

std::optional<SourceIdentity> read_record(LIBSSH2_SFTP* sftp, const std::string& record,
                                          NewFileOwner& owner) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const Found found = look_up(sftp, record, attributes);
    if (found == Found::missing || found == Found::unknown ||
        !why_not_own(found, attributes, owner).empty())
        return std::nullopt;
    LIBSSH2_SFTP_HANDLE* handle = open_remote_file(sftp, record, LIBSSH2_FXF_READ, 0);
    if (!handle) return std::nullopt;
    char text[identity_record_limit + 1];
    std::size_t count = 0;
    ssize_t result;
    while (count < sizeof text &&
           (result = libssh2_sftp_read(handle, text + count, sizeof text - count)) > 0)
        count += static_cast<std::size_t>(result);
    libssh2_sftp_close_handle(handle);
    if (count > identity_record_limit) return std::nullopt;
    return parse_identity_record({text, count});
}

// A resumed partial continues when its record holds the local file's
// identity now; true when it does.
bool resume_from(LIBSSH2_SFTP* sftp, RemoteTarget& target, const std::string& name,
                 const LIBSSH2_SFTP_ATTRIBUTES& attributes, const SourceIdentity& source,
                 NewFileOwner& owner) {
    const std::string record = source_record_name(name);
    const std::uint64_t size = (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) ? attributes.filesize : 0;
    const ResumePoint point = (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE)
                                  ? resume_point(read_record(sftp, record, owner), source, size)
                                  : ResumePoint{false, 0, "the server does not say its size"};
    if (!point.resumed) {
        say_not_resuming(name, point.problem);
        return false;
    }
    target.partial = name;
    target.record = record;
    target.offset = point.offset;
    target.resumed = true;
    target.resumable = true;
    target.found = attributes;
    return true;
}

// The first of the partial names that is free or holds this account's own
// file, as for a download: another account's file, a link or a folder there
// is named and left alone.
void choose_partial(LIBSSH2_SFTP* sftp, RemoteTarget& target, const std::string& first,
                    bool resume, const SourceIdentity& source) {
    NewFileOwner owner{sftp, first};
    target.examined = true;
    bool looked_at_one = false;
    for (int index = 0; index < partial_names; ++index) {
        const std::string name = partial_name_at(first, index);
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        // A server that will not look is left to the exclusive create, which
        // writes through nothing.
        const Found found = look_up(sftp, name, attributes);
        if (found != Found::missing && found != Found::unknown) {
            const std::string why = why_not_own(found, attributes, owner);
            if (!why.empty()) {
                say_not_using(name, why);
                continue;
            }
            looked_at_one = true;
            if (resume && resume_from(sftp, target, name, attributes, source, owner)) return;
        }
        const std::string record = source_record_name(name);
        LIBSSH2_SFTP_ATTRIBUTES record_attributes{};
        const Found record_found = look_up(sftp, record, record_attributes);
        if (record_found != Found::missing && record_found != Found::unknown) {
            const std::string why = why_not_own(record_found, record_attributes, owner);
            if (!why.empty()) {
                say_not_using(record, why);
                continue;
            }
        }
        if (resume && !looked_at_one) say_nothing_to_resume(name);
        target.partial = name;
        target.record = record;
        target.stale = found != Found::missing && found != Found::unknown;
        target.stale_record = record_found != Found::missing && record_found != Found::unknown;
        return;
    }
    std::fprintf(stderr, "Cannot upload without a partial file: every name from %s on is taken\n",
                 visible_text(first).c_str());
    target.refused = true;
}

// A record left at the name by an earlier run goes when it is this account's
// own: owned as the partial file just made is.
bool reclaim_record(LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* partial, const std::string& record) {
    LIBSSH2_SFTP_ATTRIBUTES ours{}, found{};
    if (libssh2_sftp_fstat(partial, &ours) != 0 || !(ours.flags & LIBSSH2_SFTP_ATTR_UIDGID))
        return false;
    return look_up(sftp, record, found) == Found::regular &&
           (found.flags & LIBSSH2_SFTP_ATTR_UIDGID) && found.uid == ours.uid &&
           !(found.permissions & 022) && remove_remote(sftp, record);
}

// Written before any data, so that a run killed at any point leaves it.
bool write_record(LIBSSH2_SFTP* sftp, const RemoteTarget& target, LIBSSH2_SFTP_HANDLE* partial,
                  const SourceIdentity& source) {
    if (target.stale_record) remove_remote(sftp, target.record);
    LIBSSH2_SFTP_HANDLE* handle = open_remote_file(sftp, target.record, exclusive, 0600);
    if (!handle && !target.examined && reclaim_record(sftp, partial, target.record))
        handle = open_remote_file(sftp, target.record, exclusive, 0600);
    if (!handle) return false;
    const std::string text = identity_record(source);
    const bool written =
        libssh2_sftp_write(handle, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = libssh2_sftp_close_handle(handle) == 0;
    if (written && closed) return true;
    remove_remote(sftp, target.record);
    return false;
}

// The partial file examined before: a regular file of the same owner, size
// and time, so that nothing put in its place meanwhile is written.
bool same_as_examined(LIBSSH2_SFTP_HANDLE* handle, const LIBSSH2_SFTP_ATTRIBUTES& examined) {
    LIBSSH2_SFTP_ATTRIBUTES now{};
    // The owner where the server reports one (a private folder vouched for
    // a file without).
    const unsigned long needed = LIBSSH2_SFTP_ATTR_SIZE | LIBSSH2_SFTP_ATTR_PERMISSIONS |
                                 (examined.flags & LIBSSH2_SFTP_ATTR_UIDGID);
    return libssh2_sftp_fstat(handle, &now) == 0 && (now.flags & needed) == needed &&
           LIBSSH2_SFTP_S_ISREG(now.permissions) &&
           (!(needed & LIBSSH2_SFTP_ATTR_UIDGID) || now.uid == examined.uid) &&
           now.filesize == examined.filesize && now.permissions == examined.permissions &&
           now.mtime == examined.mtime;
}

}  // namespace

RemoteTarget plan_upload(LIBSSH2_SFTP* sftp, const Settings& settings,
                         const SourceIdentity& source) {
    RemoteTarget target;
    if (settings.inplace) return target;
    const std::string first = partial_name(settings.remotepath, "/");
    if (first.empty()) return target;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const Found found = look_up(sftp, settings.remotepath, attributes);
    // A device, a link or what cannot be examined is written as before.
    if (found != Found::missing && found != Found::regular) return target;
    target.existed = found == Found::regular;
    target.existing_mode = attributes.permissions & 0777;
    target.atomic = libssh2_sftp_posix_rename_supported(sftp) != 0;
    if (target.existed && !target.atomic) {
        std::fprintf(stderr,
                     "The server cannot replace a file in one step "
                     "(no posix-rename@openssh.com): writing %s in place\n",
                     visible_text(settings.remotepath).c_str());
        return target;
    }
    // A new copy looks at the names only when the first one is taken (see
    // open_upload_target), saving those requests on every upload.
    if (settings.resume) {
        choose_partial(sftp, target, first, true, source);
    } else {
        target.partial = first;
        target.record = source_record_name(first);
    }
    return target;
}

LIBSSH2_SFTP_HANDLE* open_upload_target(LIBSSH2_SFTP* sftp, const Settings& settings,
                                        RemoteTarget& target, unsigned long mode,
                                        const SourceIdentity& source) {
    if (target.partial.empty()) return open_remote_file(sftp, settings.remotepath, in_place, mode);
    if (target.resumed) {
        // Read too: the last bytes are compared with the local file's.
        LIBSSH2_SFTP_HANDLE* handle =
            open_remote_file(sftp, target.partial, LIBSSH2_FXF_READ | LIBSSH2_FXF_WRITE, mode);
        if (!handle || same_as_examined(handle, target.found)) return handle;
        libssh2_sftp_close_handle(handle);
        say_not_using(target.partial, "it changed while it was examined");
        return nullptr;
    }
    if (target.stale) remove_remote(sftp, target.partial);
    LIBSSH2_SFTP_HANDLE* handle = open_remote_file(sftp, target.partial, exclusive, mode);
    if (!handle && !target.examined &&
        libssh2_sftp_last_error(sftp) != LIBSSH2_FX_PERMISSION_DENIED) {
        // Something is at the first name: the names are looked at as for a resume.
        choose_partial(sftp, target, partial_name(settings.remotepath, "/"), false, source);
        if (target.refused) return nullptr;
        if (target.stale) remove_remote(sftp, target.partial);
        handle = open_remote_file(sftp, target.partial, exclusive, mode);
    }
    if (handle) {
        target.resumable = write_record(sftp, target, handle, source);
        target.unclaimable =
            target.resumable && owner_untold_in_shared_folder(sftp, handle, target.partial);
        return handle;
    }
    if (libssh2_sftp_last_error(sftp) != LIBSSH2_FX_PERMISSION_DENIED) return nullptr;
    std::fprintf(stderr, "Writing %s in place: cannot create %s\n",
                 visible_text(settings.remotepath).c_str(), visible_text(target.partial).c_str());
    target.partial.clear();
    return open_remote_file(sftp, settings.remotepath, in_place, mode);
}

bool remove_unclaimable_partial(LIBSSH2_SFTP* sftp, const RemoteTarget& target) {
    if (!target.unclaimable) return false;
    remove_remote(sftp, target.record);
    if (!remove_remote(sftp, target.partial)) {
        print_kept_partial(target.partial, KeptPartial::unclaimable);
        return true;
    }
    print_unclaimable_partial_removed(target.partial, unclaimable_reason);
    return true;
}

std::string written_name(const Settings& settings, const RemoteTarget& target) {
    return target.partial.empty() ? settings.remotepath : target.partial;
}

bool restart_remote_target(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                           LIBSSH2_SFTP_HANDLE* handle, RemoteTarget& target) {
    say_not_resuming(target.partial, source_changed);
    target.offset = 0;
    target.resumed = false;
    LIBSSH2_SFTP_ATTRIBUTES empty{};
    empty.flags = LIBSSH2_SFTP_ATTR_SIZE;
    empty.filesize = 0;
    libssh2_sftp_seek64(handle, 0);
    if (libssh2_sftp_fsetstat(handle, &empty) != 0) {
        std::fputs("Unable to empty the partial file with SFTP\n", stderr);
        print_sftp_reason(session, sftp, target.partial);
        return false;
    }
    // Some servers (Erlang/OTP's) answer OK and keep the bytes: a shorter
    // source would leave the old end behind.
    LIBSSH2_SFTP_ATTRIBUTES found{};
    if (libssh2_sftp_fstat_ex(handle, &found, 0) == 0 && (found.flags & LIBSSH2_SFTP_ATTR_SIZE) &&
        found.filesize == 0)
        return true;
    std::fputs("Unable to empty the partial file with SFTP\n", stderr);
    print_reason("the server kept its bytes; run again without -resume:1 to start afresh");
    return false;
}

void prepare_remote_replacement(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                                LIBSSH2_SFTP_HANDLE* handle, const Settings& settings,
                                const RemoteTarget& target, unsigned long created_mode) {
    if (target.partial.empty() || !target.existed) return;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    attributes.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    attributes.permissions = target.existing_mode;
    // A failure that is not the server's refusal (a lost connection) fails
    // the close that follows, which says why.
    if (libssh2_sftp_fsetstat(handle, &attributes) == 0 || !server_refused(session, sftp)) return;
    // A server may allow SETSTAT by name where it refuses FSETSTAT
    // (sftp-server -P fsetstat); the name is the partial file made for this copy.
    if (libssh2_sftp_stat_ex(sftp, target.partial.c_str(), length_of(target.partial),
                             LIBSSH2_SFTP_SETSTAT, &attributes) == 0 ||
        !server_refused(session, sftp))
        return;
    const std::string line =
        unset_mode_line(target.existing_mode, created_mode,
                        refusal_text(settings.remotepath, libssh2_sftp_last_error(sftp)));
    std::fprintf(stderr, "%s\n", line.c_str());
}

bool replace_remote_target(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                           const Settings& settings, const RemoteTarget& target) {
    if (target.partial.empty()) return true;
    const std::string& to = settings.remotepath;
    // A plain rename refuses to replace a file, so a target that appeared
    // meanwhile is kept.
    const int result =
        target.atomic
            ? libssh2_sftp_posix_rename_ex(sftp, target.partial.c_str(), target.partial.size(),
                                           to.c_str(), to.size())
            : libssh2_sftp_rename_ex(sftp, target.partial.c_str(), length_of(target.partial),
                                     to.c_str(), length_of(to), 0);
    if (result == 0) {
        if (target.resumable) remove_or_say(sftp, target.record);
        return true;
    }
    std::fprintf(stderr, "Unable to rename %s to %s with SFTP\n",
                 visible_text(target.partial).c_str(), visible_text(to).c_str());
    print_sftp_reason(session, sftp, target.partial);
    return false;
}

void remove_remote_partial(LIBSSH2_SFTP* sftp, const RemoteTarget& target) {
    if (target.partial.empty()) return;
    remove_remote(sftp, target.partial);
    if (target.resumable) remove_remote(sftp, target.record);
}

void remove_stale_remote_partial(LIBSSH2_SFTP* sftp, const std::string& target) {
    const std::string first = partial_name(target, "/");
    if (first.empty()) return;
    NewFileOwner owner{sftp, first};
    for (int index = 0; index < partial_names; ++index) {
        const std::string name = partial_name_at(first, index);
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        const Found found = look_up(sftp, name, attributes);
        if (found == Found::missing || found == Found::unknown) return;
        // Another account's file here would have been passed over by a resume too.
        if (!why_not_own(found, attributes, owner).empty()) continue;
        if (!remove_or_say(sftp, name)) return;
        print_removed_stale_partial(name, target);
        const std::string record = source_record_name(name);
        const Found record_found = look_up(sftp, record, attributes);
        if (record_found != Found::missing && record_found != Found::unknown &&
            why_not_own(record_found, attributes, owner).empty())
            remove_or_say(sftp, record);
        return;
    }
}

std::string missing_folder_reason(LIBSSH2_SFTP* sftp, const std::string& target) {
    const std::string::size_type cut = target.rfind('/');
    if (cut == std::string::npos) return {};
    const std::string folder = cut == 0 ? std::string("/") : target.substr(0, cut);
    // STAT: a link to a folder is the folder.
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (libssh2_sftp_stat_ex(sftp, folder.c_str(), length_of(folder), LIBSSH2_SFTP_STAT,
                             &attributes) != 0)
        return libssh2_sftp_last_error(sftp) == LIBSSH2_FX_NO_SUCH_FILE
                   ? "the folder " + visible_text(folder) + " does not exist on the server"
                   : std::string();
    if ((attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
        !LIBSSH2_SFTP_S_ISDIR(attributes.permissions))
        return visible_text(folder) + " is not a folder on the server";
    return {};
}
