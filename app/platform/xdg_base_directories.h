// Where the user's configuration and the system's shared data live, after the XDG base
// directory rules. Read from the environment on every call, so tests can point them elsewhere.
#pragma once

#include <filesystem>
#include <vector>

namespace vz {

namespace XdgBaseDirectories {

/// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (the home folder from the
/// password database when HOME is unset or relative). Empty when no home folder is known.
std::filesystem::path configHome();

/// $XDG_DATA_DIRS, its absolute entries in order; /usr/local/share and /usr/share when it is
/// unset or names none.
std::vector<std::filesystem::path> dataDirs();

}  // namespace XdgBaseDirectories

}  // namespace vz
