#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/base/Result.hpp"

namespace tessary::foundation {

/// Replaces `path` with `contents` so that a reader sees the old file or the new one whole,
/// never a mix, and a crash after the call returned keeps the new one: a temporary file beside
/// `path` (created exclusively with `mode`), written, fsynced, renamed over `path`, and then the
/// folder fsynced so the rename itself is on disk. On any failure the temporary file is removed
/// and `path` is left as it was.
Status writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600);

/// Removes `path` and syncs its folder, so the removal survives a crash. A file that is already
/// gone counts as removed.
Status removeFileDurably(const std::filesystem::path& path);

/// Makes sure `path` is a folder of this process's user that nobody else can enter: creates it
/// with mode 0700 when absent (its parent must exist), and narrows the mode of an existing
/// folder of ours to 0700. A symbolic link (never followed), something that is not a folder, or
/// a folder of another user is refused.
Status ensurePrivateFolder(const std::filesystem::path& path);

}  // namespace tessary::foundation
