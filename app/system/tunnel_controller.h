// The application's tunnel: one saved VPN configuration of the packet-tunnel provider, started
// with a payload whose host names are already resolved, watched until it is up or down, and the
// JSON messages to the running provider ("replace", "block", "health", "http").
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/model/tunnel_managing.h"
#include "app/platform/logger.h"
#include "app/system/extension_activation.h"
#include "app/system/system_extension_requests.h"
#include "app/system/vpn_service.h"
#include "core/async/continuation.h"
#include "core/async/executor.h"

namespace vz {

/// Every operation runs on the executor given at creation; its waits suspend without blocking
/// it. Errors are the `TunnelManaging` operations' own, as documented below; errors of the VPN
/// service, the resolver and JSON coding pass through unchanged.
class TunnelController final : public TunnelManaging {
 public:
  /// Resolves a host to an IPv4 literal (a literal is returned as it is).
  using Resolve = std::function<Task<std::string>(std::string host)>;

  static constexpr int kStartStatusReads = 150;
  static constexpr std::chrono::milliseconds kStartPollInterval{200};
  static constexpr int kStopStatusReads = 100;
  static constexpr std::chrono::milliseconds kStopPollInterval{100};
  static constexpr std::chrono::seconds kMessageReplyTimeout{22};

  /// `resolve` defaults to `EndpointResolver::resolve`. Creates its own `ExtensionActivation`
  /// over `extensionRequests` and `activationSettings`.
  TunnelController(Executor& executor, std::shared_ptr<VPNPreferences> preferences,
                   std::shared_ptr<SystemExtensionRequests> extensionRequests,
                   ActivationSettings activationSettings, Resolve resolve = nullptr);

  /// True while the saved configuration's tunnel is connecting, connected or reasserting.
  bool isActive() const override;

  /// Activation (its errors), then the saved configuration: an existing one is used as found,
  /// otherwise one is created and saved.
  Task<> prepare() override;

  /// The first saved configuration of the provider, or none. A load error leaves the
  /// configuration known before.
  Task<> reload() override;

  /// Validates the connection, resolves its endpoint and the control hosts, starts the tunnel
  /// and polls its status 150 times, 200 ms apart. Throws the validation or resolution error,
  /// `tunnelUnavailable` when the tunnel is already active or has no provider session,
  /// `tunnelStartFailed` when it stops during start-up and `tunnelStartTimedOut` when it is not
  /// connected after about 30 s. A failed start does not stop the tunnel.
  Task<> start(Connection connection, Bytes privateKey) override;

  /// Sends "replace" with the connection and key only (no resolved addresses); the reply is
  /// dropped. Throws as `message`.
  Task<> replace(Connection connection, Bytes privateKey) override;

  /// Blocks (when active) and stops the tunnel, then waits up to 100 status reads 100 ms apart
  /// for it to be down; `tunnelUnavailable` when it is not. Returns at once without a saved
  /// configuration.
  Task<> stop() override;

  /// Sends "block"; every error and the reply are dropped.
  Task<> block() override;

  /// Sends "health" and decodes the reply; a reply that does not decode throws the decoder's
  /// error.
  Task<TunnelHealth> health() override;

  /// Sends one message and returns the reply. `tunnelUnavailable` when the tunnel is not
  /// active, has no provider session, the send fails, the provider answers nothing, or no reply
  /// comes within 22 s (a later reply is dropped); `CancellationError` at once when the calling
  /// task is cancelled.
  Task<Bytes> message(ProviderMessage message) override;

  /// The saved configuration in use; none until `reload` finds one or `prepare` creates one.
  const std::shared_ptr<VPNManager>& manager() const { return manager_; }

 private:
  Task<std::shared_ptr<VPNManager>> configuredManager();
  void sendProviderMessage(Continuation<Bytes> continuation, std::shared_ptr<VPNSession> session,
                           Bytes data);

  const Logger logger_{"zez.uviduvureda.zivud", "TunnelStartup"};
  std::shared_ptr<VPNManager> manager_;
  const std::shared_ptr<ExtensionActivation> activation_;
  Executor& executor_;
  std::shared_ptr<VPNPreferences> preferences_;
  Resolve resolve_;
};

}  // namespace vz
