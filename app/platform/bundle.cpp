#include "app/platform/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "app/platform/mo_catalog.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

// Language tables are small; anything larger is not one of ours.
constexpr off_t kMaxTableSize = 4 * 1024 * 1024;

// How long what the bundle saw of a file is trusted before it looks again. A look is a system
// call, which costs more than a whole lookup in a kept table.
std::atomic<std::int64_t> checkIntervalNanoseconds{std::chrono::nanoseconds(1s).count()};

// A clock of a few milliseconds' resolution that costs no system call.
std::int64_t nowNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool stillTrusted(std::int64_t checkedAt, std::int64_t now) {
  return now - checkedAt < checkIntervalNanoseconds.load(std::memory_order_relaxed);
}

// Beyond this many entries a cache starts again; the bundle knows a handful of files.
constexpr std::size_t kMaxCachedFiles = 64;

const std::filesystem::path& executablePath() {
  static const std::filesystem::path path = [] {
    std::error_code error;
    auto resolved = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : resolved;
  }();
  return path;
}

// What tells a table file's versions apart without reading it.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  static FileVersion of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }
  bool operator==(const FileVersion& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

// A table as read from disk; `catalog` views `data`, so a table never moves once made.
struct Table {
  FileVersion version;
  std::string data;
  std::optional<MOCatalog> catalog;
};

std::shared_ptr<const Table> readTable(const std::string& path) {
  // O_NONBLOCK: a FIFO in the place of a table must not hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::shared_ptr<Table> table;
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
    if (done == data.size()) {
      table = std::make_shared<Table>();
      table->version = FileVersion::of(st);
      table->data = std::move(data);
      table->catalog = MOCatalog::parse(table->data);
    }
  }
  ::close(fd);
  return table;
}

// What the bundle saw of its files: whether each path is there (and a folder), and the parsed
// tables. A table is read again only when the file there is another one or changed its size or
// modification time.
class FileCache {
 public:
  static FileCache& shared() {
    static FileCache* cache = new FileCache;  // never destroyed: lookups may run during exit
    return *cache;
  }

  // The file type bits of what is at `path`; none when nothing is.
  std::optional<mode_t> type(const std::string& path) {
    const std::int64_t now = nowNanoseconds();
    {
      std::lock_guard lock(mutex_);
      const auto found = types_.find(path);
      if (found != types_.end() && stillTrusted(found->second.checkedAt, now)) {
        return found->second.type;
      }
    }
    struct stat st {};
    std::optional<mode_t> type;
    if (::stat(path.c_str(), &st) == 0) type = st.st_mode & S_IFMT;
    std::lock_guard lock(mutex_);
    if (types_.size() >= kMaxCachedFiles) types_.clear();
    types_.insert_or_assign(path, Seen{type, now});
    return type;
  }

  // The table at `path`; null when there is no regular file or it cannot be read.
  std::shared_ptr<const Table> table(const std::string& path) {
    const std::int64_t now = nowNanoseconds();
    {
      std::lock_guard lock(mutex_);
      const auto found = tables_.find(path);
      if (found != tables_.end() && stillTrusted(found->second.checkedAt, now)) {
        return found->second.table;
      }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      std::lock_guard lock(mutex_);
      tables_.erase(path);
      return nullptr;
    }
    {
      std::lock_guard lock(mutex_);
      const auto found = tables_.find(path);
      if (found != tables_.end() && found->second.table->version == FileVersion::of(st)) {
        found->second.checkedAt = now;
        return found->second.table;
      }
    }
    auto table = readTable(path);
    std::lock_guard lock(mutex_);
    if (!table) {
      tables_.erase(path);
      return nullptr;
    }
    if (tables_.size() >= kMaxCachedFiles) tables_.clear();
    tables_.insert_or_assign(path, Kept{table, now});
    return table;
  }

 private:
  struct Seen {
    std::optional<mode_t> type;
    std::int64_t checkedAt;
  };
  struct Kept {
    std::shared_ptr<const Table> table;
    std::int64_t checkedAt;
  };

  std::mutex mutex_;
  std::map<std::string, Seen, std::less<>> types_;
  std::map<std::string, Kept, std::less<>> tables_;
};

bool isDirectory(const std::filesystem::path& path) {
  return FileCache::shared().type(path.native()) == S_IFDIR;
}

bool pathExists(const std::string& path) { return FileCache::shared().type(path).has_value(); }

// The override, unchecked: looking up a resource checks it anyway.
const char* overridePath() {
  const char* override = std::getenv("VUDEDAREZOR_RESOURCES");
  return override == nullptr || *override == '\0' ? nullptr : override;
}

// Bundle::resourcesPath(), found again once the check interval has passed.
std::optional<std::string> defaultResourcesPath() {
  static std::mutex mutex;
  static std::optional<std::string> path;
  static std::optional<std::int64_t> checkedAt;
  const std::int64_t now = nowNanoseconds();
  std::lock_guard lock(mutex);
  if (!checkedAt || !stillTrusted(*checkedAt, now)) {
    const auto found = Bundle::resourcesPath();
    path = found ? std::optional<std::string>(found->native()) : std::nullopt;
    checkedAt = now;
  }
  return path;
}

}  // namespace

std::optional<std::filesystem::path> Bundle::resourcesPath(
    const std::filesystem::path& executable) {
  if (const char* override = overridePath()) {
    if (isDirectory(override)) return std::filesystem::path(override);
    return std::nullopt;
  }
  if (executable.empty()) return std::nullopt;
  // In the build tree the resources are built into <build root>/resources; the build root is
  // the nearest folder above the executable that holds CMake's cache.
  for (auto dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (pathExists((dir / "CMakeCache.txt").native())) {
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
  // Plain strings: every std::filesystem::path operation splits the path again.
  std::string path;
  if (const char* override = overridePath()) {
    path = override;
  } else if (auto folder = defaultResourcesPath()) {
    path = std::move(*folder);
  } else {
    return std::nullopt;
  }
  if (path.back() != '/') path += '/';
  path += name;
  if (!type.empty()) (path += '.') += type;
  if (!pathExists(path)) return std::nullopt;
  return std::filesystem::path(std::move(path));
}

void Bundle::setCheckInterval(std::chrono::nanoseconds interval) {
  checkIntervalNanoseconds.store(interval.count(), std::memory_order_relaxed);
}

std::string Bundle::localizedString(const std::filesystem::path& lproj, const std::string& key) {
  std::string file = lproj.native();
  file += "/Localizable.mo";
  const auto table = FileCache::shared().table(file);
  if (!table || !table->catalog) return key;
  const auto text = table->catalog->find(key);
  return text ? std::string(*text) : key;
}

}  // namespace vz
