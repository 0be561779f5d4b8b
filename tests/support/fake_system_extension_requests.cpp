/*
 * Records each activation request's identifier and keeps a weak reference to the latest delegate.
 * The test then delivers approval, finish or failure callbacks to that delegate; a delegate
 * already destroyed gets nothing.
 */
#include "tests/support/fake_system_extension_requests.h"

#include <utility>

namespace vz {

void FakeSystemExtensionRequests::submitActivationRequest(
    std::string identifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  // std::exchange clears the stored error, so only the next submission fails.
  if (submitError) std::rethrow_exception(std::exchange(submitError, nullptr));
  submitted.push_back(std::move(identifier));
  delegate_ = std::move(delegate);
}

void FakeSystemExtensionRequests::needsApproval() {
  if (auto delegate = delegate_.lock()) delegate->requestNeedsUserApproval();
}

void FakeSystemExtensionRequests::finish(long result) {
  if (auto delegate = delegate_.lock()) delegate->requestDidFinish(result);
}

void FakeSystemExtensionRequests::fail(const std::string& domain, long code) {
  if (auto delegate = delegate_.lock()) delegate->requestDidFail(domain, code);
}

}  // namespace vz
