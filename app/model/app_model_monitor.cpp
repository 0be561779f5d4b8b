// The connection monitor: tunnel health every 2 s, the phase it shows, lease renewal, and the
// recovery of a tunnel that blocks traffic.
#include <chrono>
#include <optional>
#include <string>

#include "app/model/app_model.h"
#include "core/api_client.h"
#include "core/async/sleep.h"
#include "core/async/task_context.h"
#include "core/client_error.h"
#include "core/http_failure.h"
#include "core/keep_alive_policy.h"

namespace vz {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 2s;
constexpr auto kFailurePause = 3s;
constexpr auto kHandshakeMaxAge = 180s;
constexpr auto kHandshakeStartGrace = 2s;
constexpr auto kReconnectingAfter = 30s;
constexpr auto kGiveUpAfter = 60s;
constexpr int kRecoveriesAllowed = 3;

// After these the connection cannot come back on its own: traffic stays blocked.
bool isFatal(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AccessTokenFailure&) {
    // The identity server's status says nothing of the connection; the session keep-alive
    // decides whether the sign-in itself has ended.
    return false;
  } catch (const HTTPFailure& failure) {
    return failure.status == 401 || failure.status == 403 || failure.status == 404 ||
           failure.status == 409;
  } catch (const ClientError& clientError) {
    return clientError.errorCase() == ClientError::signInRequired ||
           clientError.errorCase() == ClientError::noHandshake;
  } catch (...) {
    return false;
  }
}

// A sleep whose cancellation is left to the loop's next check.
Task<> pause(std::chrono::nanoseconds duration) {
  try {
    co_await sleep(duration);
  } catch (const CancellationError&) {
  }
}

}  // namespace

Task<Connection> AppModel::renewedLease(Connection watched) {
  const auto renewed = co_await api->request<Connection>(
      "/api/v1/vpn/connections/" + watched.id + "/renew", "POST", std::nullopt, std::nullopt, true);
  renewed.validate(watched.deviceId, watched.locationId, now());
  if (renewed.id != watched.id) throw ClientError(ClientError::invalidResponse);
  co_return renewed;
}

Task<> AppModel::monitorPass(Connection watched, TunnelHealth health) {
  if (health.blocked) {
    phase = Phase::reconnecting;
    co_await recoverConnection(watched);
    co_return;
  }
  received = health.rxBytes;
  sent = health.txBytes;

  const Date checkedAt = now();
  const bool fresh = health.handshake && *health.handshake >= startedAt - kHandshakeStartGrace &&
                     checkedAt - *health.handshake < kHandshakeMaxAge;
  if (fresh) {
    phase = Phase::connected;
    recoveryCount = 0;
  } else if (checkedAt - startedAt > kReconnectingAfter) {
    phase = Phase::reconnecting;
    if (now() - startedAt > kGiveUpAfter) {
      co_await tunnel->block();
      throw ClientError(ClientError::noHandshake);
    }
  }

  if (KeepAlivePolicy::evaluate(watched.leaseExpiresAt, now(), lastRenewUptime, uptimeSeconds())) {
    const Connection renewed = co_await renewedLease(watched);
    connection = renewed;
    lastRenewUptime = uptimeSeconds();
    errorKey = std::nullopt;
  }
}

Task<> AppModel::monitorConnection(std::shared_ptr<AppModel> model, UUID epoch) {
  // When the current run of failed health requests began: a tunnel service that is gone fails
  // every one of them, and is given up on like a tunnel without a fresh handshake.
  std::optional<Date> unreachableSince;
  while (true) {
    if (isCancelled() || model->epoch != epoch || !model->connection) co_return;
    const Connection watched = *model->connection;

    std::exception_ptr failure;
    bool answered = false;
    // A run of failures counts from the start of its first poll: a health request that hangs
    // until its bound has been failing all that time.
    const Date polledAt = model->now();
    try {
      const TunnelHealth health = co_await model->tunnel->health();
      answered = true;
      unreachableSince.reset();
      checkCancellation();
      co_await model->monitorPass(watched, health);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (isCancelled() || model->epoch != epoch) co_return;
      if (!answered && !isFatal(failure)) {
        if (!unreachableSince) unreachableSince = polledAt;
        if (model->now() - *unreachableSince > kGiveUpAfter) {
          co_await model->tunnel->block();
          failure = std::make_exception_ptr(ClientError(ClientError::noHandshake));
          if (isCancelled() || model->epoch != epoch) co_return;
        }
      }
      if (isFatal(failure)) {
        co_await model->tunnel->block();
        // Disconnect or sign-out took over while the block was under way: their phase stands.
        if (isCancelled() || model->epoch != epoch) co_return;
        model->phase = Phase::blocked;
        model->presentError(failure);
        co_return;
      }
      model->phase = Phase::reconnecting;
      model->presentError(failure);
      co_await pause(kFailurePause);
    }
    co_await pause(kPollInterval);
  }
}

Task<> AppModel::recoverConnection(Connection watched) {
  recoveryCount += 1;
  if (recoveryCount > kRecoveriesAllowed) throw ClientError(ClientError::noHandshake);
  if (!installation) throw ClientError(ClientError::noHandshake);
  const Bytes privateKey = installation->privateKey;

  std::optional<Connection> next;
  if (watched.leaseExpiresAt > now()) {
    next = co_await renewedLease(watched);
    checkCancellation();
  } else {
    // The lease is over: release what is recorded and acquire a new connection at the same
    // location, recorded before its request is sent.
    co_await releaseServerConnection();
    if (installation) {
      installation->attempt = Attempt{"connect", UUID::random().uuidString(), watched.locationId};
    }
    persistInstallation();
    next = co_await submitAttempt(watched.deviceId);
    checkCancellation();
  }

  co_await tunnel->replace(*next, privateKey);
  connection = *next;
  startedAt = now();
  lastRenewUptime = uptimeSeconds();
}

}  // namespace vz
