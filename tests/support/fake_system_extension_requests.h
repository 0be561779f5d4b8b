// FakeSystemExtensionRequests: records activation requests and lets a test deliver the
// service's answers to the latest one, as the main executor would.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/system/system_extension_requests.h"

namespace vz {

class FakeSystemExtensionRequests final : public SystemExtensionRequests {
 public:
  /// The identifier of every submitted request, in order.
  std::vector<std::string> submitted;
  /// Thrown by the next submission when set (the request is then not recorded).
  std::exception_ptr submitError;

  void submitActivationRequest(std::string identifier,
                               std::weak_ptr<SystemExtensionRequestDelegate> delegate) override;

  /// Delivers one answer to the latest request's delegate, if it is still there. Call them from
  /// the executor's thread, outside any task.
  void needsApproval();
  void finish(long result);
  void fail(const std::string& domain, long code);

 private:
  std::weak_ptr<SystemExtensionRequestDelegate> delegate_;
};

}  // namespace vz
