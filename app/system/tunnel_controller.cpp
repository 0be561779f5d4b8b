/*
 * Drives the tunnel through the platform's VPN preferences. `prepare` activates the extension and
 * makes sure a saved configuration exists; `start` resolves names, sends the payload and polls the
 * session status; `stop` blocks traffic, stops the session and polls until it settles. One cached
 * manager, found by `reload` or created on first use, is the path to the session for every
 * operation. `message` turns the session's reply callback into an awaited result, guarded by a
 * time-out on the executor.
 */
#include "app/system/tunnel_controller.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "app/system/cancellable_continuation.h"
#include "core/async/sleep.h"
#include "core/async/task_context.h"
#include "core/client_error.h"
#include "core/endpoint_resolver.h"
#include "core/environment.h"
#include "core/json.h"

namespace vz {
namespace {

// Disconnecting is not among these, so `isActive` reads false while the tunnel stops.
bool isActiveStatus(VPNStatus status) {
  return status == VPNStatus::connecting || status == VPNStatus::connected ||
         status == VPNStatus::reasserting;
}

// The one waiting `message` call. The provider's reply (on any thread), a failed send and the
// time-out each call `finish`; the first one decides, the others find nothing left to resume.
class MessageReply {
 public:
  explicit MessageReply(Continuation<Bytes> continuation)
      : continuation_(std::move(continuation)) {}

  // Takes the continuation under the lock, so exactly one of the competing callers resumes it; the
  // resume itself runs after the lock is released.
  void finish(std::optional<Bytes> reply) {
    std::optional<Continuation<Bytes>> taken;
    {
      std::lock_guard guard(lock_);
      taken = std::exchange(continuation_, std::nullopt);
    }
    if (!taken) return;
    if (reply) {
      taken->resume(std::move(*reply));
    } else {
      // A missing reply, whether from the time-out, a failed send or an empty answer, surfaces as
      // tunnelUnavailable.
      taken->resumeThrowing(ClientError(ClientError::tunnelUnavailable));
    }
  }

 private:
  std::mutex lock_;
  std::optional<Continuation<Bytes>> continuation_;
};

Task<std::string> resolveWithSystem(std::string host) {
  return EndpointResolver::resolve(std::move(host));
}

}  // namespace

TunnelController::TunnelController(Executor& executor, std::shared_ptr<VPNPreferences> preferences,
                                   std::shared_ptr<SystemExtensionRequests> extensionRequests,
                                   ActivationSettings activationSettings, Resolve resolve)
    : activation_(ExtensionActivation::create(executor, std::move(extensionRequests),
                                              std::move(activationSettings))),
      executor_(executor),
      preferences_(std::move(preferences)),
      resolve_(resolve ? std::move(resolve) : Resolve(&resolveWithSystem)) {}

bool TunnelController::isActive() const {
  if (!manager_) return false;
  // Asks the session each time; a status the link no longer knows reads invalid and counts as
  // inactive.
  const auto session = manager_->connection();
  return session && isActiveStatus(session->status());
}

Task<> TunnelController::prepare() {
  co_await activation_->activate();
  checkCancellation();
  co_await configuredManager();
}

Task<> TunnelController::reload() {
  // Keeps the first configuration whose provider is this application's tunnel; when none matches,
  // `manager_` becomes null and the next `configuredManager` creates one.
  const auto managers = co_await preferences_->loadAllFromPreferences();
  std::shared_ptr<VPNManager> found;
  for (const auto& candidate : managers) {
    if (candidate && candidate->protocolConfiguration &&
        candidate->protocolConfiguration->providerBundleIdentifier ==
            Environment::tunnelBundleIdentifier()) {
      found = candidate;
      break;
    }
  }
  manager_ = std::move(found);
}

Task<std::shared_ptr<VPNManager>> TunnelController::configuredManager() {
  if (manager_) co_return manager_;

  TunnelProviderProtocol protocol;
  protocol.providerBundleIdentifier = Environment::tunnelBundleIdentifier();
  protocol.serverAddress = "VudedareZOR";
  protocol.includeAllNetworks = true;
  protocol.excludeLocalNetworks = false;
  protocol.excludeAPNs = false;
  protocol.disconnectOnSleep = false;

  auto manager = preferences_->makeManager();
  manager->protocolConfiguration = protocol;
  manager->localizedDescription = "VudedareZOR";
  manager->isEnabled = true;
  // The save gives the new configuration its id and the load reads back what the service stored;
  // `manager_` is set only after both succeed, so a failure leaves it null and the next call tries
  // again.
  co_await manager->saveToPreferences();
  co_await manager->loadFromPreferences();
  manager_ = manager;
  co_return manager;
}

Task<> TunnelController::start(Connection connection, Bytes privateKey) {
  // Checks the lease before any work, so a connection that has already expired fails without
  // reaching the service.
  connection.validate(connection.deviceId, connection.locationId, executor_.wallNow());
  const auto manager = co_await configuredManager();
  checkCancellation();
  if (isActive()) throw ClientError(ClientError::tunnelUnavailable);

  if (!connection.configuration) throw ClientError(ClientError::invalidConfiguration);
  const std::string resolvedEndpoint = co_await resolve_(connection.configuration->endpointHost);
  std::map<std::string, std::string> controlAddresses;
  // Names are resolved one after another; a resolver failure aborts the start before anything is
  // sent.
  for (const auto& host : controlHosts()) {
    std::string address = co_await resolve_(host);
    controlAddresses.emplace(host, std::move(address));
  }

  checkCancellation();
  // A lease that ran out while the names were resolved fails here.
  connection.validate(connection.deviceId, connection.locationId, executor_.wallNow());

  const TunnelPayload payload{std::move(connection), std::move(privateKey), resolvedEndpoint,
                              std::move(controlAddresses)};
  Bytes encoded = JSON::makeEncoder().encodeBytes(payload);

  const auto session = manager->connection();
  if (!session) throw ClientError(ClientError::tunnelUnavailable);
  std::map<std::string, Bytes> options;
  options.emplace("payload", std::move(encoded));
  co_await session->startTunnel(std::move(options));
  logger_.info("Tunnel start requested with a pre-resolved gateway");

  bool sawConnecting = false;
  // Reads the status up to kStartStatusReads times and pauses kStartPollInterval before each read
  // but the first. Connected returns and invalid fails at once; disconnected fails only after a
  // connecting or reasserting status was seen, and before that it counts as not started yet.
  for (int read = 0; read < kStartStatusReads; ++read) {
    if (read > 0) co_await sleep(kStartPollInterval);
    checkCancellation();
    switch (session->status()) {
      case VPNStatus::connected:
        co_return;
      case VPNStatus::invalid:
        logger_.error("Tunnel stopped during startup");
        throw ClientError(ClientError::tunnelStartFailed);
      case VPNStatus::connecting:
      case VPNStatus::reasserting:
        sawConnecting = true;
        break;
      case VPNStatus::disconnected:
        if (sawConnecting) {
          logger_.error("Tunnel stopped during startup");
          throw ClientError(ClientError::tunnelStartFailed);
        }
        break;
      case VPNStatus::disconnecting:
        break;
    }
  }
  // One more interval passes after the last read before the time-out is reported.
  co_await sleep(kStartPollInterval);
  logger_.error("Tunnel startup timed out");
  throw ClientError(ClientError::tunnelStartTimedOut);
}

Task<> TunnelController::replace(Connection connection, Bytes privateKey) {
  checkCancellation();
  // Sent to the running provider; unlike `start`, nothing is resolved here and the status is not
  // polled.
  ProviderMessage message{"replace", std::nullopt,
                          TunnelPayload{std::move(connection), std::move(privateKey)}};
  co_await this->message(std::move(message));
}

Task<> TunnelController::stop() {
  if (!manager_) co_return;
  // Traffic is blocked first, while the tunnel is still up; `block` swallows its own failure.
  if (isActive()) co_await block();
  if (const auto session = manager_->connection()) session->stopVPNTunnel();

  // Waits until the status is none of connecting, connected, reasserting or disconnecting,
  // checking before each pause; still in one of them after kStopStatusReads reads, it fails.
  for (int read = 0; read < kStopStatusReads; ++read) {
    const auto session = manager_ ? manager_->connection() : nullptr;
    if (!session) co_return;
    const VPNStatus status = session->status();
    if (!isActiveStatus(status) && status != VPNStatus::disconnecting) co_return;
    co_await sleep(kStopPollInterval);
  }
  throw ClientError(ClientError::tunnelUnavailable);
}

Task<> TunnelController::block() {
  ProviderMessage blockMessage{"block"};  // named: g++ 12 destroys a braced temporary twice
  try {
    co_await message(std::move(blockMessage));
  } catch (...) {
    // A tunnel that cannot be told to block is no reason to fail the caller.
  }
}

Task<TunnelHealth> TunnelController::health() {
  ProviderMessage healthMessage{"health"};  // named: as in `block`
  const Bytes reply = co_await message(std::move(healthMessage));
  co_return JSON::makeDecoder().decode<TunnelHealth>(reply);
}

Task<Bytes> TunnelController::message(ProviderMessage message) {
  const auto session = manager_ ? manager_->connection() : nullptr;
  if (!isActive() || !session) throw ClientError(ClientError::tunnelUnavailable);
  Bytes data = JSON::makeEncoder().encodeBytes(message);
  auto send = [this, session, &data](Continuation<Bytes> continuation) {
    sendProviderMessage(std::move(continuation), session, std::move(data));
  };
  // A cancelled caller stops waiting at once; the reply or the time-out then finds it gone.
  co_return co_await withCancellableContinuation<Bytes>(std::move(send));
}

void TunnelController::sendProviderMessage(Continuation<Bytes> continuation,
                                           std::shared_ptr<VPNSession> session, Bytes data) {
  // Shared by the timer and the reply handler, so whichever runs first resumes the caller and the
  // other finds the continuation gone.
  auto reply = std::make_shared<MessageReply>(std::move(continuation));
  // The timer keeps the reply alive until it has run, whatever came first.
  executor_.postAt(executor_.uptime() + kMessageReplyTimeout,
                   [reply] { reply->finish(std::nullopt); });
  try {
    // The handler may run on the connection's thread while the timer runs on the executor; the
    // lock in `finish` settles which of them wins.
    session->sendProviderMessage(std::move(data), [reply](std::optional<Bytes> response) {
      reply->finish(std::move(response));
    });
  } catch (...) {
    // The service's reason is not passed on: to the caller a failed send is no reply.
    reply->finish(std::nullopt);
  }
}

}  // namespace vz
