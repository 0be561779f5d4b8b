#include "app/platform/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/platform/mo_catalog.h"

namespace vz {
namespace {

// Language tables are small; anything larger is not one of ours.
constexpr off_t kMaxTableSize = 4 * 1024 * 1024;

bool isDirectory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pathExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

const std::filesystem::path& executablePath() {
  static const std::filesystem::path path = [] {
    std::error_code error;
    auto resolved = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : resolved;
  }();
  return path;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO in the place of a table must not hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> contents;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxTableSize) {
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // A file that shrank while being read is as good as unreadable.
    if (done == data.size()) contents = std::move(data);
  }
  ::close(fd);
  return contents;
}

// The override, unchecked: looking up a resource checks it anyway, saving one system call
// on every text lookup.
std::optional<std::filesystem::path> overridePath() {
  const char* override = std::getenv("VUDEDAREZOR_RESOURCES");
  if (override == nullptr || *override == '\0') return std::nullopt;
  return std::filesystem::path(override);
}

}  // namespace

std::optional<std::filesystem::path> Bundle::resourcesPath(
    const std::filesystem::path& executable) {
  if (auto override = overridePath()) {
    if (isDirectory(*override)) return override;
    return std::nullopt;
  }
  if (executable.empty()) return std::nullopt;
  // In the build tree the resources are built into <build root>/resources; the build root is
  // the nearest folder above the executable that holds CMake's cache.
  for (auto dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (pathExists(dir / "CMakeCache.txt")) {
      if (isDirectory(dir / "resources")) return dir / "resources";
      break;
    }
    if (dir == dir.root_path()) break;
  }
  // Installed: <prefix>/bin/<executable> beside <prefix>/share/vudedarezor.
  const auto installed = executable.parent_path().parent_path() / "share" / "vudedarezor";
  if (isDirectory(installed)) return installed;
  return std::nullopt;
}

std::optional<std::filesystem::path> Bundle::resourcesPath() {
  return resourcesPath(executablePath());
}

std::optional<std::filesystem::path> Bundle::pathForResource(const std::string& name,
                                                             const std::string& type) {
  // Only plain names inside the resources folder.
  if (name.empty() || name.find('/') != std::string::npos || type.find('/') != std::string::npos ||
      name == "." || name == "..") {
    return std::nullopt;
  }
  auto folder = overridePath();
  if (!folder) folder = resourcesPath();
  if (!folder) return std::nullopt;
  auto path = *folder / (type.empty() ? name : name + "." + type);
  if (!pathExists(path)) return std::nullopt;
  return path;
}

std::string Bundle::localizedString(const std::filesystem::path& lproj, const std::string& key) {
  const auto data = readSmallFile(lproj / "Localizable.mo");
  if (!data) return key;
  const auto catalog = MOCatalog::parse(*data);
  if (!catalog) return key;
  const auto text = catalog->find(key);
  return text ? std::string(*text) : key;
}

}  // namespace vz
