/*
 * Records each URL it is asked to open under a mutex and returns a settable result, so tests can
 * read the list from any thread.
 */
#include "tests/support/recording_url_opener.h"

namespace vz {

bool RecordingURLOpener::open(const URL& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return result_;
}

std::vector<URL> RecordingURLOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void RecordingURLOpener::setResult(bool result) {
  std::lock_guard lock(mutex_);
  result_ = result;
}

}  // namespace vz
