// FakeVPNService: an in-memory VPN service for tests of the tunnel controller. It keeps saved
// configurations, plays a scripted tunnel status and records what the controller asked for.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/system/vpn_service.h"
#include "core/async/executor.h"
#include "core/provider_messages.h"

namespace vz {

class FakeVPNService;

/// The tunnel session of one fake configuration.
class FakeVPNSession final : public VPNSession {
 public:
  using Handler = std::function<void(std::optional<Bytes>)>;
  /// Decides what happens to a sent message: call `reply` now, later, never, or throw.
  using Responder = std::function<void(const ProviderMessage&, Handler reply)>;

  explicit FakeVPNSession(Executor* executor = nullptr) : executor_(executor) {}

  /// The status until the next start or stop request; forgets an earlier request's script.
  void setStatus(VPNStatus status);
  /// Status reads after `startTunnel` (after `stopVPNTunnel`) return these in order; the last
  /// one repeats. Empty: the status set last.
  std::vector<VPNStatus> afterStart;
  std::vector<VPNStatus> afterStop;
  /// Thrown by `startTunnel` when set.
  std::exception_ptr startError;
  /// Thrown by `sendProviderMessage` when set (the handler is then never called).
  std::exception_ptr sendError;
  /// Default: replies "{}" at once.
  Responder responder;

  /// What the controller did.
  std::vector<std::map<std::string, Bytes>> startRequests;
  int stopRequests = 0;
  std::vector<ProviderMessage> messages;
  /// The executor's uptime at each scripted read since the last start or stop request.
  mutable std::vector<Uptime> readTimes;
  /// Scripted reads since the last start or stop request.
  std::size_t reads() const { return reads_; }

  VPNStatus status() const override;
  Task<> startTunnel(std::map<std::string, Bytes> options) override;
  void stopVPNTunnel() override;
  void sendProviderMessage(Bytes message, Handler responseHandler) override;

 private:
  Executor* executor_;
  VPNStatus current_ = VPNStatus::disconnected;
  enum class Phase { idle, started, stopped } phase_ = Phase::idle;
  mutable std::size_t reads_ = 0;
};

/// One fake saved configuration.
class FakeVPNManager final : public VPNManager,
                             public std::enable_shared_from_this<FakeVPNManager> {
 public:
  FakeVPNManager(FakeVPNService* service, std::shared_ptr<FakeVPNSession> session)
      : service_(service), session_(std::move(session)) {}

  int saves = 0;
  int loads = 0;

  Task<> saveToPreferences() override;
  Task<> loadFromPreferences() override;
  std::shared_ptr<VPNSession> connection() override { return session_; }
  std::shared_ptr<FakeVPNSession> session() const { return session_; }

 private:
  FakeVPNService* service_;
  std::shared_ptr<FakeVPNSession> session_;
};

class FakeVPNService final : public VPNPreferences {
 public:
  /// `executor` (optional) stamps the session's status reads with its uptime.
  explicit FakeVPNService(Executor* executor = nullptr) : executor_(executor) {}

  /// The saved configurations, in order.
  std::vector<std::shared_ptr<FakeVPNManager>> saved;
  /// Thrown by the calls they name when set.
  std::exception_ptr loadAllError;
  std::exception_ptr saveError;
  std::exception_ptr loadError;
  /// New configurations get no provider session.
  bool withoutSession = false;
  int loadAllCalls = 0;

  /// A configuration saved already, as an earlier run left it.
  std::shared_ptr<FakeVPNManager> addSaved(const std::string& bundleIdentifier);

  Task<std::vector<std::shared_ptr<VPNManager>>> loadAllFromPreferences() override;
  std::shared_ptr<VPNManager> makeManager() override;

 private:
  friend class FakeVPNManager;
  Executor* executor_;
};

}  // namespace vz
