// A URLOpener for tests: records every URL it is asked to open, in order, and opens nothing.
#pragma once

#include <mutex>
#include <vector>

#include "app/platform/url_opener.h"

namespace vz {

class RecordingURLOpener final : public URLOpener {
 public:
  /// Records `url`; returns the result set with `setResult` (true by default).
  bool open(const URL& url) override;

  /// The URLs asked for so far, oldest first.
  std::vector<URL> opened() const;
  void setResult(bool result);

 private:
  mutable std::mutex mutex_;
  std::vector<URL> opened_;
  bool result_ = true;
};

}  // namespace vz
