/*
 * Runs the service's one tunnel as a chain of turns on the executor and jobs on the serial worker.
 * `start` raises `generation_` and shows `connecting`; `begin` loads TLS if needed, checks the
 * payload, builds the control transport and hands `plane->start` to the worker; `pollHandshake`
 * then asks for stats until a handshake moves the status to `connected`. Each worker job reports
 * back through `later`, and each of those callbacks compares the generation it captured with
 * `generation_`, so results of a tunnel torn down or restarted meanwhile are dropped. `tearDown`
 * raises the generation, cancels relays and reaches `disconnected` only after the plane has
 * stopped. `shutDown` finishes once the tunnel is down and no relay runs.
 */
#include "tools/tunnel-service/tunnel_provider.h"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "core/async/task.h"
#include "core/json.h"
#include "core/provider_messages.h"
#include "tools/tunnel-service/service_protocol.h"

namespace vz::tunnel {

namespace {

void log(const std::string& line) { std::cerr << "tunnel-service: " << line << "\n"; }

// The answer that "block" and "replace" give when they succeed.
Bytes emptyObject() { return Bytes{'{', '}'}; }

// Ahead of the connection's own checks, which would only say "invalidConfiguration".
void refuseOversizedLists(const Connection& connection) {
  // With no configuration there are no lists to measure; `validate` decides on the rest.
  if (!connection.configuration) return;
  if (auto oversized = connection.configuration->oversizedList()) {
    // The text from `oversizedList` becomes the error, which the callers prefix and keep in
    // `lastError_` or log.
    throw std::runtime_error(*oversized);
  }
}

// The relayed exchange; the transport is held here, so a tunnel that goes down meanwhile does
// not pull it away.
Task<> relayExchange(std::shared_ptr<ControlTransport> transport, URLRequest request,
                     TunnelProvider::Reply reply) {
  // Stays empty when the exchange fails or is cancelled, so `reply` is called exactly once on
  // every path, with none in those cases.
  std::optional<Bytes> answer;
  try {
    // The coroutine holds its own copy of `transport`, so `tearDown` resetting `transport_` does
    // not end this send; only cancelling the task does.
    HTTPResponse response = co_await transport->send(std::move(request));
    answer =
        JSON::makeEncoder().encodeBytes(RelayResponse{std::move(response.body), response.status});
  } catch (const CancellationError&) {
  } catch (const std::exception& error) {
    // A cancellation is not logged, but it still falls through to `reply` with none.
    log(std::string("relayed request failed: ") + error.what());
  }
  reply(std::move(answer));
}

}  // namespace

TunnelProvider::TunnelProvider(Executor& executor, std::unique_ptr<DataPlane> plane,
                               SimulatedDataPlane* simulated, ControlTransport::Options control,
                               std::function<void(TunnelStatus)> statusChanged)
    : executor_(executor),
      simulated_(simulated),
      controlOptions_(std::move(control)),
      statusChanged_(std::move(statusChanged)),
      plane_(std::move(plane)) {
  // The relay's connections leave outside the tunnel, past its kill switch.
  if (controlOptions_.socketMark == 0) controlOptions_.socketMark = plane_->controlSocketMark();
  // The handler may run on the plane's threads, so it only posts to the executor. A failure that
  // arrives while disconnecting or disconnected is ignored.
  plane_->setFailureHandler([this](std::string reason) {
    later([this, reason] {
      if (status_ == TunnelStatus::connecting || status_ == TunnelStatus::connected) {
        tearDown(reason);
      }
    });
  });
  // Every start needs the relay's TLS context; reading the system's CA bundle for it takes tens
  // of milliseconds, so it is read once, here and off the event thread.
  worker_.post([this] {
    // On failure `tls_` stays null and `begin` tries the load again on the worker.
    try {
      auto tls = workerTLSContext();
      // `tls_` is written only on the executor; the worker keeps its own copy in `workerTLS_`.
      later([this, tls] { tls_ = tls; });
    } catch (const std::exception& error) {
      log(std::string("cannot set up TLS for the relay (tried again at the next start): ") +
          error.what());
    }
  });
}

std::shared_ptr<ssl_ctx_st> TunnelProvider::workerTLSContext() {
  // Cached after the first success; a throw leaves it empty, so the next call tries again. A
  // context given in the options is used as it is; otherwise one is built with the extra trust
  // anchors.
  if (!workerTLS_) {
    workerTLS_ = controlOptions_.tls
                     ? controlOptions_.tls
                     : ControlTransport::makeTLSContext(controlOptions_.extraTrustAnchorsPEM);
  }
  return workerTLS_;
}

TunnelProvider::~TunnelProvider() {
  // Resetting `alive_` makes every `later` callback, handshake poll and relay reply that runs
  // afterwards do nothing.
  for (auto& relay : relays_) relay.cancel();
  alive_.reset();
  DataPlane* plane = plane_.get();
  worker_.post([plane] { plane->stop(); });
  // worker_ is destroyed first and runs the stop before plane_ goes.
}

void TunnelProvider::later(std::function<void()> fn) {
  // Captures the const `aliveToken_` rather than `alive_`, because the destructor resets `alive_`.
  executor_.post([alive = aliveToken_, fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

bool TunnelProvider::isActive() const {
  // `disconnecting` is not active, so a stop or a message during a teardown is not taken as one
  // for a running tunnel.
  return status_ == TunnelStatus::connecting || status_ == TunnelStatus::connected ||
         status_ == TunnelStatus::reasserting;
}

void TunnelProvider::setStatus(TunnelStatus status) {
  // Repeating the current status does not call `statusChanged_`, so each change is reported once.
  if (status_ == status) return;
  status_ = status;
  if (statusChanged_) statusChanged_(status);
}

void TunnelProvider::cleanUpLeftovers() {
  DataPlane* plane = plane_.get();
  // Unknown until the plane answers; a stop meanwhile removes whatever it keeps.
  keptKillSwitch_.reset();
  // Any later start or teardown raises `generation_`, so the plane's answer counts only while
  // nothing has happened since.
  keptGeneration_ = generation_;
  const std::uint64_t generation = generation_;
  worker_.post([this, plane, generation] {
    const bool kept = plane->cleanUpLeftovers();
    later([this, generation, kept] {
      // A stop that answered meanwhile has already removed what was kept.
      if (generation == generation_ && !keptKillSwitch_) keptKillSwitch_ = kept;
    });
  });
}

void TunnelProvider::start(std::optional<Bytes> payload) {
  // Any other status makes this a no-op.
  if (status_ != TunnelStatus::disconnected) return;
  lastError_.clear();
  blocked_ = false;
  // Raising the generation here turns every result still pending from the previous tunnel stale.
  const std::uint64_t generation = ++generation_;
  setStatus(TunnelStatus::connecting);
  later([this, generation, payload = std::move(payload)]() mutable {
    begin(generation, std::move(payload));
  });
}

void TunnelProvider::begin(std::uint64_t generation, std::optional<Bytes> payloadData) {
  // A teardown or another start since this turn was posted has made this start stale.
  if (generation != generation_) return;
  if (!tls_) {
    // A start that comes before the worker has loaded the TLS context waits for it there.
    worker_.post([this, generation, payloadData] {
      std::shared_ptr<ssl_ctx_st> tls;
      std::string error;
      try {
        tls = workerTLSContext();
      } catch (const std::exception& e) {
        error = e.what();
      }
      later([this, generation, payloadData, tls, error] {
        if (generation != generation_) return;
        // The loader's message becomes `lastError_`; `workerTLS_` stays empty, so the next start
        // retries.
        if (!tls) return tearDown("the tunnel failed to start: " + error);
        tls_ = tls;
        // Re-enters with `tls_` set, so the checks below now run.
        begin(generation, payloadData);
      });
    });
    return;
  }
  std::optional<TunnelPayload> payload;
  std::shared_ptr<ControlTransport> transport;
  try {
    // Each check throws, and any throw up to the transport's construction ends in `tearDown`
    // below.
    if (!payloadData) throw std::runtime_error("no \"payload\" option");
    const std::string_view text(reinterpret_cast<const char*>(payloadData->data()),
                                payloadData->size());
    // Measured on the raw text before decoding, so a deeply nested document is refused before the
    // decoder sees it.
    if (nestsDeeperThan(text, kMaxNesting)) throw std::runtime_error("nested too deeply");
    payload = JSON::makeDecoder().decode<TunnelPayload>(*payloadData);
    const Connection& connection = payload->connection;
    refuseOversizedLists(connection);
    // Checked against the wall clock, not uptime.
    connection.validate(connection.deviceId, connection.locationId, executor_.wallNow());
    (void)payload->endpointHost();
    if (!payload->controlAddresses) throw std::runtime_error("no control addresses");
    ControlTransport::Options options = controlOptions_;
    options.tls = tls_;
    transport = std::make_shared<ControlTransport>(*payload->controlAddresses, executor_, options);
  } catch (const std::exception& error) {
    // A refusal runs through `disconnecting` to `disconnected` and keeps the reason in
    // `lastError_`.
    tearDown(std::string("the start payload was refused: ") + error.what());
    return;
  }
  // Kept so that a later "replace" can carry the same control addresses.
  controlAddresses_ = payload->controlAddresses;
  transport_ = std::move(transport);
  DataPlane* plane = plane_.get();
  worker_.post([this, plane, generation, payload = std::move(*payload)] {
    std::optional<std::string> failure;
    try {
      if (!plane->available()) throw DataPlaneError("this machine cannot run tunnels");
      plane->start(payload);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    later([this, generation, failure] {
      if (generation != generation_) return;
      if (failure) {
        tearDown("the tunnel failed to start: " + *failure);
      } else {
        // The handshake clock starts once the plane has started, measured in uptime on the
        // executor.
        pollHandshake(generation, executor_.uptime());
      }
    });
  });
}

void TunnelProvider::pollHandshake(std::uint64_t generation, Uptime since) {
  DataPlane* plane = plane_.get();
  // The plane is only queried on the worker; the answer returns through `later`.
  worker_.post([this, plane, generation, since] {
    // A data plane that cannot answer yet (wireguard-go still starting, or just died) has shown
    // no handshake; the start's own bound ends a tunnel that never gets one.
    bool handshake = false;
    try {
      handshake = plane->stats().handshake.has_value();
    } catch (const std::exception&) {
    }
    later([this, generation, since, handshake] {
      // Polling ends for good once the generation changes or the status leaves `connecting`.
      if (generation != generation_ || status_ != TunnelStatus::connecting) return;
      if (handshake) {
        log("the tunnel is connected");
        setStatus(TunnelStatus::connected);
        return;
      }
      const Uptime now = executor_.uptime();
      // With the constants, 3 s after the start the next poll comes in 5 ms; 7 s after it, in 200
      // ms.
      const Uptime interval = now - since < kFirstHandshakePeriod ? Uptime(kFirstHandshakePoll)
                                                                  : Uptime(kHandshakePoll);
      executor_.postAt(now + interval,
                       [this, alive = std::weak_ptr<bool>(alive_), generation, since] {
                         if (alive.lock()) pollHandshake(generation, since);
                       });
    });
  });
}

void TunnelProvider::stop() {
  if (isActive()) return tearDown(std::nullopt);
  // When the clean-up is still running (`keptKillSwitch_` empty) this check passes, so the plane
  // is stopped anyway and the record becomes false.
  if (keptGeneration_ != generation_ || keptKillSwitch_ == false) return;
  keptKillSwitch_ = false;
  log("removing the kill switch kept from before the restart");
  DataPlane* plane = plane_.get();
  worker_.post([plane] { plane->stop(); });
}

void TunnelProvider::tearDown(std::optional<std::string> reason) {
  // Raised first so that every pending callback of the old tunnel (polls, start results, block and
  // replace flags) drops.
  const std::uint64_t generation = ++generation_;
  if (reason) {
    lastError_ = *reason;
    log(*reason);
  }
  for (auto& relay : relays_) relay.cancel();
  transport_.reset();
  controlAddresses_.reset();
  blocked_ = false;
  // `disconnecting` shows at once; `disconnected` only after `plane->stop` returns on the worker
  // and no newer generation exists.
  setStatus(TunnelStatus::disconnecting);
  DataPlane* plane = plane_.get();
  worker_.post([this, plane, generation] {
    plane->stop();
    later([this, generation] {
      if (generation != generation_) return;
      setStatus(TunnelStatus::disconnected);
      // Lets a waiting `shutDown` finish now that the tunnel is down.
      checkShutDown();
    });
  });
}

void TunnelProvider::handleMessage(const Bytes& data, Reply reply) {
  // Turned away before decoding: too many messages waiting, a full worker queue, or no active
  // tunnel.
  if (messagesInFlight_ >= kMaxMessagesInFlight || overloaded() || !isActive()) {
    reply(std::nullopt);
    return;
  }
  std::optional<ProviderMessage> message;
  try {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (nestsDeeperThan(text, kMaxNesting)) throw std::runtime_error("nested too deeply");
    message = JSON::makeDecoder().decode<ProviderMessage>(data);
  } catch (const std::exception&) {
    reply(std::nullopt);
    return;
  }
  // `finish` lowers the count before answering, so every path below must call `finish` or lower
  // the count by hand.
  ++messagesInFlight_;
  Reply finish = [this, reply = std::move(reply)](std::optional<Bytes> answer) {
    --messagesInFlight_;
    reply(std::move(answer));
  };
  DataPlane* plane = plane_.get();

  if (message->action == "health") {
    if (simulated_ && simulated_->fault() == SimulatedFault::stopsAnsweringHealth) {
      // The reply is dropped and never called.
      --messagesInFlight_;
      return;
    }
    worker_.post([this, plane, finish] {
      std::optional<DataPlaneStats> stats;
      try {
        stats = plane->stats();
      } catch (const std::exception& error) {
        log(std::string("health failed: ") + error.what());
      }
      later([this, finish, stats] {
        // A stats failure is answered with none.
        if (!stats) return finish(std::nullopt);
        const TunnelHealth health{blocked_, stats->handshake, stats->rxBytes, stats->txBytes};
        finish(JSON::makeEncoder().encodeBytes(health));
      });
    });
  } else if (message->action == "block") {
    // Captured so that a block finishing after a teardown does not mark a new tunnel blocked; the
    // reply still reports success.
    const std::uint64_t generation = generation_;
    worker_.post([this, plane, finish, generation] {
      bool ok = true;
      try {
        plane->setBlocked(true);
      } catch (const std::exception& error) {
        ok = false;
        log(std::string("block failed: ") + error.what());
      }
      later([this, finish, ok, generation] {
        if (ok && generation == generation_) blocked_ = true;
        finish(ok ? std::optional<Bytes>(emptyObject()) : std::nullopt);
      });
    });
  } else if (message->action == "replace" && message->payload) {
    // Validated on the executor; only a valid replacement reaches the worker.
    TunnelPayload payload = std::move(*message->payload);
    try {
      const Connection& connection = payload.connection;
      refuseOversizedLists(connection);
      connection.validate(connection.deviceId, connection.locationId, executor_.wallNow());
    } catch (const std::exception& error) {
      log(std::string("replacement refused: ") + error.what());
      return finish(std::nullopt);
    }
    // The replacement keeps the control addresses the tunnel was started with.
    payload.resolvedEndpoint.reset();
    payload.controlAddresses = controlAddresses_;
    const std::uint64_t generation = generation_;
    worker_.post([this, plane, finish, generation, payload = std::move(payload)] {
      bool ok = true;
      try {
        plane->replace(payload);
      } catch (const std::exception& error) {
        ok = false;
        log(std::string("replace failed: ") + error.what());
      }
      later([this, finish, ok, generation] {
        // A successful replacement lifts a block set earlier.
        if (ok && generation == generation_) blocked_ = false;
        finish(ok ? std::optional<Bytes>(emptyObject()) : std::nullopt);
      });
    });
  } else if (message->action == "http" && message->request && transport_) {
    relay(*message->request, std::move(finish));
  } else {
    // Unknown actions, and known ones without their parts, are answered with none.
    finish(std::nullopt);
  }
}

void TunnelProvider::relay(const RelayRequest& request, Reply reply) {
  // Finished relays are pruned first, so `relays_` holds only running ones and the ones that just
  // ended.
  std::erase_if(relays_, [](const TaskHandle<void>& handle) { return handle.isDone(); });
  Reply finish = [this, alive = std::weak_ptr<bool>(alive_),
                  reply = std::move(reply)](std::optional<Bytes> answer) {
    // No answer is given once the provider is destroyed.
    if (!alive.lock()) return;
    reply(std::move(answer));
    // The relay's task ends right after this call; look again once it has.
    later([this] { checkShutDown(); });
  };
  relays_.push_back(spawn(executor_, relayExchange(transport_, request.urlRequest(), finish)));
}

void TunnelProvider::queryAvailability(std::function<void(bool, std::string)> done) {
  DataPlane* plane = plane_.get();
  worker_.post([this, plane, done] {
    bool available = false;
    try {
      // A throw counts as unavailable.
      available = plane->available();
    } catch (const std::exception&) {
    }
    later(
        [done, available] { done(available, available ? "" : "this machine cannot run tunnels"); });
  });
}

void TunnelProvider::shutDown(std::function<void()> done) {
  // When the status is `disconnecting`, the pending teardown's `checkShutDown` finishes the wait.
  shutDownDone_ = std::move(done);
  if (isActive()) tearDown(std::nullopt);
  for (auto& relay : relays_) relay.cancel();
  // Calls `done` at once if the tunnel is already down and no relay remains.
  checkShutDown();
}

// Called when a shutdown is requested, when a teardown completes and after each relay replies;
// `done` runs only once all conditions hold.
void TunnelProvider::checkShutDown() {
  if (!shutDownDone_) return;
  if (status_ != TunnelStatus::disconnected) return;
  std::erase_if(relays_, [](const TaskHandle<void>& handle) { return handle.isDone(); });
  if (!relays_.empty()) return;
  // Moved out and cleared before the call, so `done` runs once even if it re-enters the provider.
  auto done = std::move(shutDownDone_);
  shutDownDone_ = nullptr;
  done();
}

}  // namespace vz::tunnel
