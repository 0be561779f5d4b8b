/*
 * Turns one provider-activation request into a single awaited result. activate() checks the
 * settings, the install prefix and that no activation is pending, then parks its continuation in
 * continuation_ and submits the request. The delegate callbacks post finishActivation to the
 * executor, and a timer set to kApprovalTimeout races them. Whichever reaches finishActivation
 * first takes the continuation and cancels the timer; later arrivals find it empty and change
 * nothing.
 */
#include "app/system/extension_activation.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "app/platform/logger.h"
#include "core/async/task_context.h"
#include "core/environment.h"
#include "core/json.h"

namespace vz {
namespace {

// Built on first use and shared by every log call in this file; initialising a function-local
// static is thread-safe in C++11.
const Logger& logger() {
  static const Logger instance("zez.uviduvureda.zivud", "ExtensionActivation");
  return instance;
}

}  // namespace

// An unopenable file, unparsable text, a non-object top level, a missing key and a non-Boolean
// value all collapse to nullopt, so callers cannot tell them apart.
std::optional<bool> readUseSystemExtension(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  try {
    const auto value = JSON::Decoder::parse(text.str());
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find("UseSystemExtension");
    if (it == value.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  } catch (const JSONDecodingError&) {
    return std::nullopt;
  }
}

std::string currentExecutablePath() {
  std::error_code error;
  // The error_code overload does not throw; on failure the empty string makes activate() refuse,
  // since it does not start with kSystemInstallPrefix.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

std::shared_ptr<ExtensionActivation> ExtensionActivation::create(
    Executor& executor, std::shared_ptr<SystemExtensionRequests> requests,
    ActivationSettings settings) {
  return std::shared_ptr<ExtensionActivation>(
      new ExtensionActivation(executor, std::move(requests), std::move(settings)));
}

ExtensionActivation::ExtensionActivation(Executor& executor,
                                         std::shared_ptr<SystemExtensionRequests> requests,
                                         ActivationSettings settings)
    : executor_(executor), requests_(std::move(requests)), settings_(std::move(settings)) {}

Task<> ExtensionActivation::activate() {
  // A missing callback counts as no answer, and value_or(false) treats no answer like false:
  // activate() then returns without error and without any request.
  const std::optional<bool> use =
      settings_.useSystemExtension ? settings_.useSystemExtension() : std::nullopt;
  if (!use.value_or(false)) co_return;
  const std::string path = settings_.executablePath ? settings_.executablePath() : std::string();
  // Example: "/usr/bin/app" passes, while "/opt/app" or an empty path throws before any request is
  // made.
  if (!path.starts_with(kSystemInstallPrefix)) {
    throw ClientError(ClientError::installInApplications);
  }
  // Refuses a second activation instead of overwriting the first caller's continuation.
  if (continuation_) throw ClientError(ClientError::systemExtensionApprovalRequired);

  const auto self = shared_from_this();  // the request layer holds this object only weakly
  auto submit = [this](Continuation<void> continuation) {
    submitActivationRequest(std::move(continuation));
  };
  co_await withContinuation<void>(std::move(submit));
  // Reached only after a plain resume; an error passed to resumeThrowing is thrown by the co_await
  // itself.
  checkCancellation();
}

void ExtensionActivation::submitActivationRequest(Continuation<void> continuation) {
  // Stored before submitting so that every outcome, including the catch below and a later posted
  // callback, finds the continuation set.
  continuation_ = std::move(continuation);
  try {
    requests_->submitActivationRequest(Environment::tunnelBundleIdentifier(), weak_from_this());
  } catch (...) {
    // A request that was never submitted leaves nothing in flight; the caller gets its error.
    std::exchange(continuation_, std::nullopt)->resumeThrowing(std::current_exception());
    return;
  }
  std::weak_ptr<ExtensionActivation> weak = weak_from_this();
  // The timer holds only a weak pointer, so it never keeps a finished activation alive; it clears
  // timeout_ before finishing so finishActivation does not cancel a timer that has already run.
  timeout_ = executor_.postAt(executor_.uptime() + kApprovalTimeout, [weak] {
    if (auto self = weak.lock()) {
      self->timeout_.reset();
      self->finishActivation(ClientError(ClientError::systemExtensionApprovalRequired));
    }
  });
}

// The timer is cancelled before the continuation is taken, so an ended activation leaves no
// pending timeout behind.
void ExtensionActivation::finishActivation(std::optional<ClientError> error) {
  if (timeout_) {
    executor_.cancelTimer(*timeout_);
    timeout_.reset();
  }
  auto continuation = std::exchange(continuation_, std::nullopt);
  if (!continuation) return;  // the activation already ended; later answers are only logged
  if (error) {
    continuation->resumeThrowing(*error);
  } else {
    continuation->resume();
  }
}

// Delegate answers are posted rather than finished inline, and the weak pointer makes a post for a
// destroyed object a no-op.
void ExtensionActivation::finishLater(std::optional<ClientError> error) {
  std::weak_ptr<ExtensionActivation> weak = weak_from_this();
  executor_.post([weak, error] {
    if (auto self = weak.lock()) self->finishActivation(error);
  });
}

void ExtensionActivation::requestNeedsUserApproval() {
  logger().info("VPN extension validated; waiting for macOS user approval");
  finishLater(ClientError(ClientError::systemExtensionApprovalRequired));
}

void ExtensionActivation::requestDidFinish(long result) {
  logger().info("VPN extension activation finished with result " + std::to_string(result));
  // Result 0 means completed; any other value, for example 1, becomes
  // systemExtensionRestartNeeded.
  finishLater(result == 0 ? std::nullopt
                          : std::optional(ClientError(ClientError::systemExtensionRestartNeeded)));
}

void ExtensionActivation::requestDidFail(std::string domain, long code) {
  logger().error("VPN extension activation failed: " + domain + " code " + std::to_string(code));
  // Domain and code are only logged; every failure reaches the caller as tunnelUnavailable.
  finishLater(ClientError(ClientError::tunnelUnavailable));
}

}  // namespace vz
