// Opens an address in the user's default browser or file manager (xdg-open in the application,
// a recording fake in tests).
#pragma once

#include "core/url.h"

namespace vz {

class URLOpener {
 public:
  virtual ~URLOpener() = default;

  /// Hands `url` to the desktop; returns false when it could not be handed over. Never blocks
  /// on the opened program.
  virtual bool open(const URL& url) = 0;
};

}  // namespace vz
