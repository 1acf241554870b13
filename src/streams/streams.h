// One file over several SFTP channels of the same SSH session (-streams:N):
// the pieces of the file go, lowest offset first, to whichever channel is
// free, and the local or remote file only ever holds an unbroken prefix
// once the copy stops.
#pragma once

#include <string>

#include "cli/settings.h"
#include "copy/copy_steps.h"
#include "partials/remote_target.h"

// The rest of the remote file, from `copy.resumed_at` on, into the local
// file. Each stream writes its range at its place; a copy that stops cuts the
// file back to the unbroken prefix, and meanwhile the partial file's record
// (`record`, empty for none) is emptied, so that a run cut off before that
// leaves nothing -resume:1 would continue. False after saying why.
bool download_over_streams(Copy& copy, const Settings& settings, const std::string& record);

// The rest of the local file, from `copy.resumed_at` on, into the remote
// file the target names (its partial file, or the target written in place),
// which the copy's own handle has open already. Each stream writes through a
// handle of its own, all closed here, so that every write's answer is known;
// a copy that stops cuts a partial file back to the prefix every stream
// completed. Meanwhile the partial file's record is emptied, so that a run
// cut off before that leaves nothing -resume:1 would continue; when the file
// cannot be put in order, the target is no longer `resumable`. False after
// saying why.
bool upload_over_streams(Copy& copy, const Settings& settings, RemoteTarget& target,
                         const SourceIdentity& source);
