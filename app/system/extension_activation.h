// Makes sure the packet-tunnel provider is installed and usable before the tunnel controller
// saves or starts a VPN configuration: one activation request, its answers turned into one
// awaited result, and a two-minute bound on the wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/system/system_extension_requests.h"
#include "core/async/continuation.h"
#include "core/async/executor.h"
#include "core/async/task.h"
#include "core/client_error.h"

namespace vz {

/// What activation reads from the installation. Both are asked on every `activate()`.
struct ActivationSettings {
  /// "UseSystemExtension" of the application's Info.json; none when the key is missing or not a
  /// Boolean.
  std::function<std::optional<bool>()> useSystemExtension;
  /// The absolute path of the running executable.
  std::function<std::string()> executablePath;

  /// Info.json from the resource bundle and the executable from /proc/self/exe.
  static ActivationSettings fromBundle();
};

/// "UseSystemExtension" of the Info.json file at `path`: none when the file cannot be read, is
/// not a JSON object, or lacks a Boolean under that key.
std::optional<bool> readUseSystemExtension(const std::filesystem::path& path);

/// The running executable's path (/proc/self/exe); empty when it cannot be read.
std::string currentExecutablePath();

/// Applications installed system-wide live under this prefix; activation is refused elsewhere.
inline constexpr std::string_view kSystemInstallPrefix = "/usr/";

/// Held by a `std::shared_ptr` (`create`): the request layer holds it weakly as its delegate.
/// All calls and callbacks happen on the executor given at creation.
class ExtensionActivation final : public SystemExtensionRequestDelegate,
                                  public std::enable_shared_from_this<ExtensionActivation> {
 public:
  /// How long an activation waits for the request's answer.
  static constexpr std::chrono::seconds kApprovalTimeout{120};

  static std::shared_ptr<ExtensionActivation> create(
      Executor& executor, std::shared_ptr<SystemExtensionRequests> requests,
      ActivationSettings settings);

  /// Returns once the provider is active, or at once when the switch is off or missing.
  /// Throws, in this order: `installInApplications` for an executable outside
  /// `kSystemInstallPrefix`; `systemExtensionApprovalRequired` while another activation is in
  /// flight, when the service asks for the user's approval, or after `kApprovalTimeout` without
  /// an answer; `systemExtensionRestartNeeded` when the request finished with another result
  /// than completed; `tunnelUnavailable` when it failed; `CancellationError` when the calling
  /// task was cancelled during a successful activation.
  Task<> activate();

  void requestNeedsUserApproval() override;
  void requestDidFinish(long result) override;
  void requestDidFail(std::string domain, long code) override;

 private:
  ExtensionActivation(Executor& executor, std::shared_ptr<SystemExtensionRequests> requests,
                      ActivationSettings settings);

  void submitActivationRequest(Continuation<void> continuation);
  void finishActivation(std::optional<ClientError> error);
  void finishLater(std::optional<ClientError> error);

  Executor& executor_;
  std::shared_ptr<SystemExtensionRequests> requests_;
  ActivationSettings settings_;
  /// The waiting `activate()`; none when no activation is in flight.
  std::optional<Continuation<void>> continuation_;
  /// The approval time-out of the activation in flight.
  std::optional<TimerId> timeout_;
};

}  // namespace vz
