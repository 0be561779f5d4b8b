#include "app/platform/user_defaults.h"

#include <mutex>

#include "app/platform/file_user_defaults.h"

namespace vz {
namespace {

std::mutex standardMutex;
std::shared_ptr<UserDefaults>& replacement() {
  static std::shared_ptr<UserDefaults> defaults;
  return defaults;
}
std::shared_ptr<UserDefaults>& fileStore() {
  static std::shared_ptr<UserDefaults> defaults;
  return defaults;
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  std::lock_guard lock(standardMutex);
  if (replacement()) return replacement();
  // Created on first use, so that the file's location follows the environment at that time.
  if (!fileStore())
    fileStore() = std::make_shared<FileUserDefaults>(FileUserDefaults::standardPath());
  return fileStore();
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
  std::lock_guard lock(standardMutex);
  replacement() = std::move(defaults);
}

}  // namespace vz
