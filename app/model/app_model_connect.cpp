// Connecting: the connect action and operation, and the submission of a recorded attempt that
// connect, switch and recovery share.
#include <limits>
#include <string>
#include <utility>

#include "app/model/app_model.h"
#include "core/async/task_context.h"
#include "core/client_error.h"
#include "core/json.h"

namespace vz {

void AppModel::connect() {
  if (preview) {
    phase = Phase::connected;
    return;
  }
  if (busy.get()) return;
  const Location* chosen = nullptr;
  for (const auto& location : *locations) {
    if (location.id == *selectedLocation && location.allowed && location.available) {
      chosen = &location;
      break;
    }
  }
  if (chosen == nullptr) return;
  if (!access->has_value() || !access->value().allowed) return;
  phase = Phase::connecting;
  perform([this, location = *chosen] { return performConnect(location); });
}

Task<> AppModel::performConnect(Location location) {
  co_await tunnel->prepare();
  const std::string deviceID = co_await ensureDevice();
  // An earlier attempt is finished or released first; the new one gets a key of its own.
  if (installation && installation->attempt) co_await releaseServerConnection();
  if (installation)
    installation->attempt = Attempt{"connect", UUID::random().uuidString(), location.id};
  persistInstallation();

  const Connection leased = co_await submitAttempt(deviceID);
  if (!installation) throw ClientError(ClientError::invalidConfiguration);
  co_await tunnel->start(leased, installation->privateKey);
  // A connect abandoned by disconnect or sign-out must not publish its connection.
  checkCancellation();

  connection = leased;
  startedAt = now();
  recoveryCount = 0;
  lastRenewUptime = -std::numeric_limits<double>::infinity();
  startMonitor();
}

Task<Operation> AppModel::sendAttemptRequest(Attempt attempt, std::string deviceID) {
  if (attempt.kind == "switch" && attempt.connectionID) {
    const Bytes body = JSON::makeEncoder().encodeBytes(SwitchLocation{attempt.location});
    co_return co_await api->request<Operation>(
        "/api/v1/vpn/connections/" + *attempt.connectionID + "/switch-location", "POST", body,
        attempt.key, true);
  }
  const Bytes body = JSON::makeEncoder().encodeBytes(Connect{deviceID, attempt.location});
  co_return co_await api->request<Operation>("/api/v1/vpn/connections", "POST", body, attempt.key,
                                             true);
}

Task<Connection> AppModel::submitAttempt(std::string deviceID) {
  if (!installation || !installation->attempt) {
    throw ClientError(ClientError::invalidConfiguration);
  }
  const Attempt attempt = *installation->attempt;

  std::string operationID;
  if (!attempt.operationID) {
    const Operation answered = co_await sendAttemptRequest(attempt, deviceID);
    if (installation) {
      Attempt updated = attempt;
      // A switch keeps the connection it moves from until its operation has succeeded: a
      // switch that fails leaves the device holding that one, which must stay deletable.
      if (answered.connectionId && attempt.kind != "switch") {
        updated.connectionID = answered.connectionId;
      }
      updated.operationID = answered.id;
      installation->attempt = std::move(updated);
    }
    persistInstallation();
    operationID = answered.id;
  } else {
    operationID = *attempt.operationID;
  }

  const Operation finished = co_await api->waitForOperation(operationID);
  if (!finished.connectionId || !UUID::isCanonical(*finished.connectionId)) {
    throw ClientError(ClientError::invalidResponse);
  }
  const std::string connectionID = *finished.connectionId;
  if (installation && installation->attempt) installation->attempt->connectionID = connectionID;
  persistInstallation();

  const auto leased = co_await api->request<Connection>("/api/v1/vpn/connections/" + connectionID,
                                                        "GET", std::nullopt, std::nullopt, true);
  if (leased.id != connectionID) throw ClientError(ClientError::invalidResponse);
  leased.validate(deviceID, attempt.location, now());
  co_return leased;
}

void AppModel::recordAttempt(std::optional<Attempt> attempt) {
  if (installation) installation->attempt = std::move(attempt);
  persistInstallation();
}

}  // namespace vz
