#include "app/platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         mode_t mode) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  // Built by appending: g++ 12 warns falsely (-Wrestrict) about `"." + name` at -O3.
  std::string name = ".";
  name.append(path.filename().string()).append(".XXXXXX");
  std::string temp = (folder / name).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) throwErrno(errno, "create " + temp);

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
  if (::close(fd.release()) != 0) fail(errno, "close " + temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) fail(errno, "rename to " + path.string());

  // Make the rename itself durable; a failure here leaves the new contents in place.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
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
