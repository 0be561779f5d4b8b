// Brings the application's window to the front (after a browser sign-in, or a second launch).
// The window sets the real one; until then activation does nothing.
#pragma once

namespace vz {

class AppActivator {
 public:
  virtual ~AppActivator() = default;
  virtual void activate() = 0;
};

/// The activator used until the window installs its own.
class NoAppActivator final : public AppActivator {
 public:
  void activate() override {}
};

}  // namespace vz
