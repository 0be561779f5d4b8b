/*
 * Keeps the user's defaults as one JSON object in memory, loaded from the file once at
 * construction and rewritten whole after each set. readObject sorts the file into absent, good or
 * bad. Only a bad file is renamed aside, and a failed rename switches the store to memory only, so
 * save never writes over it. Reads and writes take the same mutex, and set calls save while still
 * holding it, so two writers cannot interleave their file contents.
 */
#include "app/platform/file_user_defaults.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "app/platform/atomic_file.h"
#include "app/platform/logger.h"
#include "app/platform/xdg_base_directories.h"

namespace vz {
namespace {

const Logger& logger() {
  static const Logger instance("zez.uviduvureda.zivud", "UserDefaults");
  return instance;
}

// Absent is kept apart from bad: a missing file is a fresh start, while a bad one must be
// preserved.
enum class Read { absent, good, bad };

Read readObject(const std::filesystem::path& path, nlohmann::json& out) {
  std::error_code error;
  // The error_code overload reports failure instead of throwing. not_found is checked first
  // because status reports a missing path with the error set too.
  const auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return Read::absent;
  if (error || status.type() != std::filesystem::file_type::regular) return Read::bad;
  std::ifstream file(path, std::ios::binary);
  if (!file) return Read::bad;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return Read::bad;
  // With exceptions off, malformed text yields a discarded value. A valid non-object such as "[1]"
  // is rejected as well, so both read as bad.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Read::bad;
  // out changes only on success, so values_ stays the empty object for an absent or bad file.
  out = std::move(parsed);
  return Read::good;
}

}  // namespace

FileUserDefaults::FileUserDefaults(std::filesystem::path path) : path_(std::move(path)) {
  // A run killed while it saved leaves its temporary file beside the defaults.
  removeLeftoverTemporaries(path_);
  if (readObject(path_, values_) != Read::bad) return;
  // Keep the unreadable file for the user rather than replacing it on the next write.
  const std::string aside = path_.string() + ".corrupt";
  // ENOENT means the file vanished after readObject looked at it, so nothing is left to protect
  // and saving stays allowed.
  if (std::rename(path_.c_str(), aside.c_str()) == 0) {
    logger().error("Unreadable user defaults kept aside as " + aside);
  } else if (errno != ENOENT) {
    memoryOnly_ = true;
    logger().error("Unreadable user defaults could not be kept aside, errno " +
                   std::to_string(errno) + "; changes are kept for this run only");
  }
}

std::filesystem::path FileUserDefaults::standardPath() {
  return XdgBaseDirectories::configHome() / "vudedarezor" / "defaults.json";
}

std::optional<std::string> FileUserDefaults::string(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  // A key holding another type, e.g. "language": 3, reads as absent rather than being converted.
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> FileUserDefaults::boolean(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

void FileUserDefaults::setString(const std::string& key, const std::string& value) {
  set(key, value);
}

void FileUserDefaults::setBoolean(const std::string& key, bool value) { set(key, value); }

void FileUserDefaults::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  // The in-memory value changes even when save then fails, so the rest of the run still sees it.
  values_[key] = std::move(value);
  save();
}

void FileUserDefaults::save() {
  if (memoryOnly_) return;
  try {
    // A system_error from either step is logged with its errno and swallowed, so a setter does not
    // throw it.
    createDirectories(path_.parent_path(), 0700);
    // The file is written with two-space indentation and a trailing newline, mode 0600 inside a
    // 0700 folder.
    writeFileAtomically(path_, values_.dump(2) + "\n", 0600);
  } catch (const std::system_error& e) {
    logger().error("User defaults not saved: errno " + std::to_string(e.code().value()));
  }
}

}  // namespace vz
