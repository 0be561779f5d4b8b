// The desktop's URL opener: hands an address to xdg-open, which starts the user's browser or
// file manager.
#pragma once

#include <string>

#include "app/platform/url_opener.h"

namespace vz {

/// Starts `program` (by default xdg-open, found through PATH) with the URL as its one argument,
/// without a shell, and returns once it runs. A detached thread waits for the program to end,
/// so it never stays a zombie and the caller never waits for it; whether it then managed to
/// open the address is not reported.
class XdgURLOpener final : public URLOpener {
 public:
  explicit XdgURLOpener(std::string program = "xdg-open");

  /// False when the program could not be started.
  bool open(const URL& url) override;

 private:
  std::string program_;
};

}  // namespace vz
