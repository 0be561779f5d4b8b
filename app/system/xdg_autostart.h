// The application's login item on a Linux desktop: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/vudedarezor.desktop, that the session starts at login with
// --login-item.
#pragma once

#include <filesystem>

namespace vz {

/// The login item's state; the numbers are the ones the status log line prints.
enum class LoginItemStatus : long {
  notRegistered = 0,
  enabled = 1,
  requiresApproval = 2,  // never reported here: autostart needs no approval
  notFound = 3,
};

/// The autostart entry of the executable at `executable`. Reads the environment (XDG
/// variables, HOME) on every call.
class XdgAutostart {
 public:
  /// The file name of the application's desktop entry and of its autostart entry.
  static constexpr const char* kEntryName = "vudedarezor.desktop";

  explicit XdgAutostart(std::filesystem::path executable);
  /// The running executable, from /proc/self/exe.
  static XdgAutostart forThisProcess();

  const std::filesystem::path& executable() const { return executable_; }
  /// $XDG_CONFIG_HOME/autostart (empty when no home folder is known).
  std::filesystem::path folder() const;

  /// enabled when the autostart entry exists and is not switched off (Hidden=true, or
  /// X-GNOME-Autostart-enabled=false); otherwise notFound when the application's own desktop
  /// entry is neither in <prefix>/share/applications beside the executable nor in an
  /// $XDG_DATA_DIRS applications folder, else notRegistered. Never fails.
  LoginItemStatus status() const;

  /// Writes the entry atomically (Exec: the executable's absolute path and --login-item).
  /// Throws std::system_error with the errno of the failing call.
  void registerEntry() const;
  /// Removes the entry; an absent entry is no error. Throws std::system_error with the errno of
  /// the failing call.
  void unregisterEntry() const;

 private:
  bool desktopEntryFound() const;

  std::filesystem::path executable_;
};

}  // namespace vz
