// The packet-tunnel provider of the service's one tunnel: it checks the start payload, drives
// the data plane through connecting to connected, and answers the client's provider messages
// ("health", "block", "replace", "http"). Everything here runs on the service's executor; the
// data plane is called on a worker thread of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/executor.h"
#include "core/async/task_handle.h"
#include "core/control_transport.h"
#include "core/types.h"
#include "tools/tunnel-service/data_plane.h"
#include "tools/tunnel-service/serial_worker.h"
#include "tools/tunnel-service/simulated_data_plane.h"

namespace vz::tunnel {

/// The tunnel's status; the numbers are the wire values.
enum class TunnelStatus {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

class TunnelProvider {
 public:
  /// The provider's answer to one message; none when it has nothing to answer.
  using Reply = std::function<void(std::optional<Bytes>)>;

  /// Most messages waiting for an answer at once; later ones are answered with none at once.
  static constexpr std::size_t kMaxMessagesInFlight = 128;
  /// Most data-plane calls queued at once before requests that need one are turned away.
  static constexpr std::size_t kMaxQueuedCalls = 256;
  /// How often a connecting tunnel is asked for its first handshake: often during its first
  /// seconds, so that "connected" follows the handshake closely, then seldom.
  static constexpr std::chrono::milliseconds kFirstHandshakePoll{5};
  static constexpr std::chrono::seconds kFirstHandshakePeriod{5};
  static constexpr std::chrono::milliseconds kHandshakePoll{200};

  /// `simulated` is the same object as `plane` when the plane is simulated (its faults are
  /// then honoured), else null. `statusChanged` is called on the executor after every change.
  TunnelProvider(Executor& executor, std::unique_ptr<DataPlane> plane,
                 SimulatedDataPlane* simulated, ControlTransport::Options control,
                 std::function<void(TunnelStatus)> statusChanged);
  /// Stops the data plane (waiting for its worker) and cancels every relay.
  ~TunnelProvider();

  TunnelProvider(const TunnelProvider&) = delete;
  TunnelProvider& operator=(const TunnelProvider&) = delete;

  TunnelStatus status() const { return status_; }
  bool isActive() const;
  bool blocked() const { return blocked_; }
  /// Whether the data plane's queue is full; requests that would add to it should wait.
  bool overloaded() const { return worker_.backlog() >= kMaxQueuedCalls; }
  /// Why the last tunnel ended or failed; empty when none did. Never holds key material.
  const std::string& lastError() const { return lastError_; }

  /// Calls the data plane's `cleanUpLeftovers` (once, when the service starts).
  void cleanUpLeftovers();
  /// Whether the kill switch of a tunnel that was up when the service died may still block
  /// traffic; the next `start` takes it over, `stop` removes it.
  bool keepsEarlierKillSwitch() const {
    return keptKillSwitch_.value_or(false) && keptGeneration_ == generation_;
  }

  /// Requires status `disconnected`. Goes to `connecting` at once; the payload is checked on a
  /// later turn, so a refusal shows as `connecting` followed by `disconnected`.
  void start(std::optional<Bytes> payload);

  /// Takes the tunnel down through `disconnecting` to `disconnected`. When it is not up, removes
  /// a kill switch kept from before the service's restart, else does nothing.
  void stop();

  /// Answers one provider message; `reply` is called on the executor, at most once. A "health"
  /// message under the simulated "no-health" fault is never answered.
  void handleMessage(const Bytes& message, Reply reply);

  /// Whether the data plane can run tunnels; `done` is called on the executor.
  void queryAvailability(std::function<void(bool available, std::string reason)> done);

  /// Stops the tunnel and calls `done` once it is down and no relay runs any more.
  void shutDown(std::function<void()> done);

 private:
  void setStatus(TunnelStatus status);
  void begin(std::uint64_t generation, std::optional<Bytes> payload);
  void pollHandshake(std::uint64_t generation, Uptime since);
  // The relay's TLS context, loaded once on the worker; worker thread only.
  std::shared_ptr<ssl_ctx_st> workerTLSContext();
  void tearDown(std::optional<std::string> reason);
  void relay(const RelayRequest& request, Reply reply);
  void checkShutDown();
  /// Runs `fn` on the executor unless the provider is gone by then. Any thread.
  void later(std::function<void()> fn);

  Executor& executor_;
  SimulatedDataPlane* simulated_;
  ControlTransport::Options controlOptions_;
  std::function<void(TunnelStatus)> statusChanged_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // What other threads read to see whether the provider still exists; never reassigned.
  const std::weak_ptr<bool> aliveToken_ = alive_;

  TunnelStatus status_ = TunnelStatus::disconnected;
  std::uint64_t generation_ = 0;
  bool blocked_ = false;
  // None while the clean-up runs; valid while the generation is still `keptGeneration_`.
  std::optional<bool> keptKillSwitch_ = false;
  std::uint64_t keptGeneration_ = 0;
  std::string lastError_;
  std::optional<std::map<std::string, std::string>> controlAddresses_;
  std::shared_ptr<ControlTransport> transport_;
  // The relay's TLS context once the worker has loaded it (the event thread's copy).
  std::shared_ptr<ssl_ctx_st> tls_;
  std::shared_ptr<ssl_ctx_st> workerTLS_;
  std::vector<TaskHandle<void>> relays_;
  std::size_t messagesInFlight_ = 0;
  std::function<void()> shutDownDone_;

  // The plane's threads may report a failure (through `later`) until it is gone, so it is
  // destroyed before the members `later` reads.
  std::unique_ptr<DataPlane> plane_;
  // Declared last: destroyed first, so its queued jobs finish while everything else exists.
  SerialWorker worker_;
};

}  // namespace vz::tunnel
