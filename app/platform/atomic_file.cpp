#include "app/platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace vz {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// "." + the target's name + "." + the six letters or digits mkostemp puts in place of XXXXXX.
std::string temporaryPrefix(const std::filesystem::path& path) {
  // Built by appending: g++ 12 warns falsely (-Wrestrict) about `"." + name` at -O3.
  std::string prefix = ".";
  prefix.append(path.filename().string()).append(".");
  return prefix;
}

bool isTemporaryName(const std::string& name, const std::string& prefix) {
  return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::filesystem::path folderOf(const std::filesystem::path& path) {
  return path.parent_path().empty() ? "." : path.parent_path();
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         mode_t mode) {
  const std::filesystem::path folder = folderOf(path);
  std::string temp = (folder / (temporaryPrefix(path) + "XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) throwErrno(errno, "create " + temp);
  // Held until the file is in place, so that the removal of leftovers passes it by.
  ::flock(fd.get(), LOCK_EX);

  const auto fail = [&](int error, const std::string& what) {
    ::unlink(temp.c_str());
    throwErrno(error, what);
  };
  if (::fchmod(fd.get(), mode) != 0) fail(errno, "chmod " + temp);
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "write " + temp);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail(errno, "fsync " + temp);
  // Renamed while still open and locked; fsync has already reported any write error.
  if (::rename(temp.c_str(), path.c_str()) != 0) fail(errno, "rename to " + path.string());
  ::close(fd.release());

  // Make the rename itself durable; a failure here leaves the new contents in place.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

void removeLeftoverTemporaries(const std::filesystem::path& path) {
  const std::string prefix = temporaryPrefix(path);
  std::error_code error;
  std::filesystem::directory_iterator it(folderOf(path), error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::filesystem::path candidate = it->path();
    if (!isTemporaryName(candidate.filename().string(), prefix)) continue;
    Fd fd(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_uid != ::geteuid()) {
      continue;
    }
    // A write in progress holds its file locked; once the lock is ours, only a file that is
    // still the one opened goes.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat named {};
    if (::lstat(candidate.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      ::unlink(candidate.c_str());
    }
  }
}

void createDirectories(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& piece : path) {
    partial /= piece;
    if (piece.empty() || piece == "/") continue;
    if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) {
      struct stat st {};
      if (::stat(partial.c_str(), &st) != 0) throwErrno(errno, "stat " + partial.string());
      if (!S_ISDIR(st.st_mode)) throwErrno(ENOTDIR, "mkdir " + partial.string());
      continue;
    }
    throwErrno(errno, "mkdir " + partial.string());
  }
}

}  // namespace vz
