/*
 * Resolves the XDG base directories from the environment on every call, ignoring any value that is
 * not an absolute path. configHome tries XDG_CONFIG_HOME, then HOME, then the password entry of
 * the real user id. dataDirs splits XDG_DATA_DIRS on colons.
 */
#include "app/platform/xdg_base_directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace vz {
namespace {

std::filesystem::path absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // A relative value such as "config" is treated as unset.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

std::filesystem::path homeFolder() {
  if (auto home = absoluteVariable("HOME"); !home.empty()) return home;
  // With a fixed 16 KiB buffer, an entry that needs more makes getpwuid_r fail, and no home folder
  // is returned.
  std::string buffer(16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::filesystem::path XdgBaseDirectories::configHome() {
  if (auto config = absoluteVariable("XDG_CONFIG_HOME"); !config.empty()) return config;
  const std::filesystem::path home = homeFolder();
  // An empty home is passed through unjoined, since joining would give the relative path
  // ".config".
  return home.empty() ? home : home / ".config";
}

std::vector<std::filesystem::path> XdgBaseDirectories::dataDirs() {
  std::vector<std::filesystem::path> dirs;
  if (const char* value = std::getenv("XDG_DATA_DIRS")) {
    std::string_view rest(value);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry.front() == '/') dirs.emplace_back(entry);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  }
  // The defaults apply when the variable is unset, empty or holds only relative entries.
  if (dirs.empty()) dirs = {"/usr/local/share", "/usr/share"};
  return dirs;
}

}  // namespace vz
