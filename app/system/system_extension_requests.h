// Activation of the packet-tunnel provider as the system's extension service answers it. On
// Linux the tunnel service is asked whether its provider is installed and usable.
#pragma once

#include <memory>
#include <string>

namespace vz {

/// The answers to one activation request, delivered on the main executor.
class SystemExtensionRequestDelegate {
 public:
  virtual ~SystemExtensionRequestDelegate() = default;

  virtual void requestNeedsUserApproval() = 0;
  /// `result` 0 means completed; anything else means it completes after a restart.
  virtual void requestDidFinish(long result) = 0;
  virtual void requestDidFail(std::string domain, long code) = 0;
};

class SystemExtensionRequests {
 public:
  virtual ~SystemExtensionRequests() = default;

  /// Submits an activation request for the extension `identifier`. The delegate is held weakly;
  /// its callbacks arrive later, never inside this call.
  virtual void submitActivationRequest(std::string identifier,
                                       std::weak_ptr<SystemExtensionRequestDelegate> delegate) = 0;
};

}  // namespace vz
