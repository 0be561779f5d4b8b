/*
 * Keeps a login-time autostart entry for the executable as a desktop entry file in the config
 * home's autostart folder. `status` parses that entry with a small line reader that looks only at
 * keys of the [Desktop Entry] group. When no readable entry exists, it searches for the
 * application's own desktop entry to tell notFound from notRegistered. `registerEntry` escapes the
 * executable path for the Exec key and writes the file atomically; `unregisterEntry` unlinks it.
 * Paths come from the environment on each call; only the executable path is stored.
 */
#include "app/system/xdg_autostart.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "app/platform/atomic_file.h"
#include "app/platform/xdg_base_directories.h"

namespace vz {
namespace {

// Strips spaces and tabs from both ends; an all-blank line gives an empty view, e.g. "  Hidden =
// true\t" becomes "Hidden = true".
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether the entry asks the session not to start it.
bool switchedOff(const std::filesystem::path& entry) {
  std::ifstream file(entry);
  bool inMainGroup = false;
  // A missing or unreadable file yields no lines and so counts as switched on. Keys under any
  // other group header are skipped, and only the exact values "true" and "false" match.
  for (std::string line; std::getline(file, line);) {
    const std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      inMainGroup = text == "[Desktop Entry]";
      continue;
    }
    const auto equals = text.find('=');
    if (!inMainGroup || equals == std::string_view::npos) continue;
    const std::string_view key = trim(text.substr(0, equals));
    const std::string_view value = trim(text.substr(equals + 1));
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

// One Exec argument: quoted when it holds a reserved character, then escaped as a desktop
// entry string value. Control characters cannot be written and are refused.
std::string execArgument(std::string_view argument) {
  bool quote = false;
  std::string quoted;
  for (const char c : argument) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw std::system_error(EINVAL, std::generic_category(), "control character in path");
    }
    if (std::string_view(" '\"\\><~|&;$*?#()`").find(c) != std::string_view::npos) quote = true;
    if (std::string_view("\"`$\\").find(c) != std::string_view::npos) quoted += '\\';
    // A percent sign is doubled so it is not read as an Exec field code; it does not by itself
    // force quoting.
    quoted += c == '%' ? "%%" : std::string(1, c);
  }
  if (quote) quoted = '"' + quoted + '"';
  std::string value;
  for (const char c : quoted) value += c == '\\' ? "\\\\" : std::string(1, c);
  return value;
}

// The error_code overload reports a missing or inaccessible path as false instead of throwing.
bool isRegularFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path executable) : executable_(std::move(executable)) {}

XdgAutostart XdgAutostart::forThisProcess() {
  std::error_code error;
  // On failure the executable stays empty: `registerEntry` then refuses it, and the check beside
  // the executable is skipped.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return XdgAutostart(error ? std::filesystem::path() : path);
}

std::filesystem::path XdgAutostart::folder() const {
  const auto config = XdgBaseDirectories::configHome();
  // An empty config home keeps the result empty, which callers read as no home folder.
  return config.empty() ? config : config / "autostart";
}

LoginItemStatus XdgAutostart::status() const {
  const auto dir = folder();
  if (!dir.empty()) {
    const auto entry = dir / kEntryName;
    // An entry that exists but cannot be read falls through to the desktop-entry search, as if
    // unregistered.
    if (isRegularFile(entry) && ::access(entry.c_str(), R_OK) == 0) {
      return switchedOff(entry) ? LoginItemStatus::notRegistered : LoginItemStatus::enabled;
    }
  }
  return desktopEntryFound() ? LoginItemStatus::notRegistered : LoginItemStatus::notFound;
}

bool XdgAutostart::desktopEntryFound() const {
  // For /usr/bin/app this checks /usr/share/applications/vudedarezor.desktop.
  if (!executable_.empty() && isRegularFile(executable_.parent_path().parent_path() / "share" /
                                            "applications" / kEntryName)) {
    return true;
  }
  for (const auto& dir : XdgBaseDirectories::dataDirs()) {
    if (isRegularFile(dir / "applications" / kEntryName)) return true;
  }
  return false;
}

void XdgAutostart::registerEntry() const {
  const auto dir = folder();
  if (dir.empty()) throw std::system_error(ENOENT, std::generic_category(), "no home folder");
  if (!executable_.is_absolute()) {
    throw std::system_error(ENOENT, std::generic_category(), "executable path unknown");
  }
  const std::string contents =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=VudedareZOR\n"
      "Exec=" +
      execArgument(executable_.string()) +
      " --login-item\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  // The folder is made first, with mode 0700, so the atomic write has a directory to write into.
  createDirectories(dir, 0700);
  writeFileAtomically(dir / kEntryName, contents, 0644);
}

void XdgAutostart::unregisterEntry() const {
  const auto dir = folder();
  if (dir.empty()) return;
  // ENOENT counts as success, so removing twice is no error; errno is read straight after the
  // failing unlink.
  if (::unlink((dir / kEntryName).c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "remove autostart entry");
  }
}

}  // namespace vz
