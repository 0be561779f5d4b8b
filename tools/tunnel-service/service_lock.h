// Sole ownership of something one tunnel service manages (its state folder, its tunnel
// interface, the network namespace's routing rules and kill switch): an exclusive flock on a
// lock file, held for the life of the process. The kernel lets go when the process ends, however
// it ends, so a crash never blocks a restart; a second service fails before it changes anything.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vz::tunnel {

class ServiceLock {
 public:
  /// Another process holds the lock. The text names what is held and, when the lock file tells,
  /// the holder's process id.
  class Held : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  /// Locks `folder / fileName` for `what` (as a message names it: "the state folder /x"). The
  /// folder (0700) and the file (0600) are made when missing; the file then holds this process's
  /// id. Throws `Held`, or `std::system_error` with the system's error when the folder or the
  /// file cannot be made or opened. Programs the service starts do not inherit the lock.
  ServiceLock(const std::filesystem::path& folder, const std::string& fileName,
              const std::string& what);
  ~ServiceLock();
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

  /// The lock-file name for a tunnel interface.
  static std::string interfaceFileName(const std::string& interfaceName);
  /// The lock-file name for the network namespace at `namespaceFile` (by default the calling
  /// process's; `/run/netns/NAME` names the same one), which it keeps while the namespace lives.
  static std::string networkNamespaceFileName(
      const std::filesystem::path& namespaceFile = "/proc/self/ns/net");

 private:
  int fd_ = -1;
};

}  // namespace vz::tunnel
