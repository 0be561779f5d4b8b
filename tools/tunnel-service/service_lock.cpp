/*
 * Takes an exclusive, non-blocking flock on a file in a folder, creating the folder with mode 0700
 * when needed. The lock is held until the destructor closes the descriptor. A service that finds
 * the lock taken gets Held, with the holder's pid read from the file; other failures throw
 * system_error. The names of the interface and network-namespace lock files are derived here, so
 * every service derives the same names.
 */
#include "tools/tunnel-service/service_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vz::tunnel {

namespace {

std::system_error systemError(const std::string& what, int error) {
  return std::system_error(error, std::generic_category(), what);
}

// ", pid N" from the lock file, or nothing when it holds no process id (yet).
std::string holderOf(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return "";
  const std::string pid(text, static_cast<std::size_t>(n));
  const auto end = pid.find_first_not_of("0123456789");
  // Example: a file holding "4242\n" gives ", pid 4242,". An empty file, or one that starts with a
  // non-digit, gives an empty string.
  if (end == 0) return "";
  return ", pid " + pid.substr(0, end) + ",";
}

}  // namespace

ServiceLock::ServiceLock(const std::filesystem::path& folder, const std::string& fileName,
                         const std::string& what) {
  std::error_code ignored;
  if (!std::filesystem::exists(folder, ignored)) {
    // Parent folders get their default modes and only the last folder is made 0700. EEXIST covers
    // another process creating the folder in between.
    std::filesystem::create_directories(folder.parent_path(), ignored);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      throw systemError("cannot create " + folder.string(), errno);
    }
  }
  const std::filesystem::path file = folder / fileName;
  // O_NOFOLLOW refuses a symbolic link in place of the lock file.
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw systemError("cannot open " + file.string(), errno);
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    const std::string holder = holderOf(fd_);
    ::close(fd_);
    // EWOULDBLOCK means another process holds the lock. The descriptor is closed first, so a
    // failed lock never keeps the file open.
    if (error == EWOULDBLOCK) {
      throw Held(what + " is held by another tunnel service" + holder + " through " +
                 file.string() + "; this one leaves it alone and ends");
    }
    throw systemError("cannot lock " + file.string(), error);
  }
  // Only for the message of a service that finds the lock taken; the lock is the flock itself,
  // so a failed write costs nothing but that message's pid.
  const std::string pid = std::to_string(getpid()) + "\n";
  (void)!ftruncate(fd_, 0);
  (void)!pwrite(fd_, pid.data(), pid.size(), 0);
}

ServiceLock::~ServiceLock() { ::close(fd_); }

std::string ServiceLock::interfaceFileName(const std::string& interfaceName) {
  return "vudedarezor-" + interfaceName + ".lock";
}

std::string ServiceLock::networkNamespaceFileName(const std::filesystem::path& namespaceFile) {
  struct stat info {};
  if (stat(namespaceFile.c_str(), &info) != 0) {
    throw systemError("cannot identify the network namespace " + namespaceFile.string(), errno);
  }
  // The device and inode of the namespace file identify the namespace, so two services in the same
  // namespace derive the same file name even when their interface names differ.
  return "vudedarezor-netns-" + std::to_string(info.st_dev) + "-" + std::to_string(info.st_ino) +
         ".lock";
}

}  // namespace vz::tunnel
