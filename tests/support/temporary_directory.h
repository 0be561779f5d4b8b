// A fresh folder under the system's temporary directory, removed with everything inside it when
// the object is destroyed; plus a guard that sets an environment variable for one test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vz {

class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Sets (or, with none, unsets) `name` until destroyed, then restores the earlier value.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

/// Writes `contents` to `path`, creating its folders.
void writeTestFile(const std::filesystem::path& path, const std::string& contents);
/// The contents of `path`; empty when it cannot be read.
std::string readTestFile(const std::filesystem::path& path);

}  // namespace vz
