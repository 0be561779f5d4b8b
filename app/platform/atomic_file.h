// Writes small files so that a reader sees either the old or the new contents, never a torn
// one, even across a crash: write a temporary file beside the target, fsync, rename, fsync the
// folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace vz {

/// Replaces `path` with `contents`, with exactly the file mode `mode`. The folder must exist.
/// Throws std::system_error with the failing call's errno; the target is then unchanged and no
/// temporary file is left behind. The temporary file, "." + the file's name + "." + six letters
/// or digits, is locked (flock) until it has been renamed into place.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode);

/// Removes the temporary files that writes of `path` left when the process died during them:
/// files in its folder named as `writeFileAtomically` names them, regular files of this user
/// that no write in progress holds locked. Nothing else is touched; a leftover that cannot be
/// removed stays, and nothing is reported.
void removeLeftoverTemporaries(const std::filesystem::path& path);

/// Creates `path` and its missing parents with `mode` (before the umask). Throws
/// std::system_error with the failing call's errno; an existing folder is no error.
void createDirectories(const std::filesystem::path& path, mode_t mode);

}  // namespace vz
