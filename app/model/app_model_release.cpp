// Release of the connection recorded in the installation's attempt: before a new connect, by
// recovery after a lease ended, and by disconnect, sign-out and quit.
#include <optional>
#include <string>

#include "app/model/app_model.h"
#include "core/client_error.h"
#include "core/http_failure.h"

namespace vz {

Task<Operation> AppModel::settledOperation(std::string operationID) {
  const std::string path = "/api/v1/operations/" + operationID;
  const auto read = co_await api->request<Operation>(path, "GET", std::nullopt, std::nullopt, true);
  if (read.status != "PENDING") co_return read;

  std::optional<Operation> waited;
  std::exception_ptr waitFailure;
  try {
    waited = co_await api->waitForOperation(operationID);
  } catch (...) {
    waitFailure = std::current_exception();
  }
  if (waited) co_return *waited;
  // Only an operation that ended FAILED lets the caller go on; one still pending, or one that
  // succeeded after the wait gave up, fails with the wait's error.
  const auto again =
      co_await api->request<Operation>(path, "GET", std::nullopt, std::nullopt, true);
  if (again.status == "FAILED") co_return again;
  std::rethrow_exception(waitFailure);
}

Task<> AppModel::releaseServerConnection() {
  if (!installation || !installation->attempt || !installation->deviceID) co_return;
  // The release works on its own copy and writes it back after every step it learns from.
  Attempt attempt = *installation->attempt;
  const std::string deviceID = *installation->deviceID;

  if (!attempt.operationID) {
    // The request was never answered: send it again under its first key.
    const Operation replayed = co_await sendAttemptRequest(attempt, deviceID);
    if (replayed.connectionId && attempt.kind != "switch") {
      attempt.connectionID = replayed.connectionId;
    }
    attempt.operationID = replayed.id;
    recordAttempt(attempt);
  }

  if (attempt.kind == "switch") {
    // The operation names the connection to delete; one that names none (a failed switch
    // whose new connection is gone) leaves the one the switch moved from.
    const Operation settled = co_await settledOperation(*attempt.operationID);
    if (settled.connectionId) attempt.connectionID = settled.connectionId;
    recordAttempt(attempt);
  } else if (!attempt.connectionID) {
    // A connect answered without a connection id: its operation tells which connection was
    // made, or that none was.
    const Operation settled = co_await settledOperation(*attempt.operationID);
    if (settled.connectionId) {
      attempt.connectionID = settled.connectionId;
      recordAttempt(attempt);
    } else if (settled.status == "FAILED") {
      recordAttempt(std::nullopt);
      co_return;
    }
  }

  if (!attempt.connectionID) throw ClientError(ClientError::cleanupPending);
  const std::string path = "/api/v1/vpn/connections/" + *attempt.connectionID;

  if (!attempt.disconnectKey) {
    attempt.disconnectKey = UUID::random().uuidString();
    recordAttempt(attempt);
  }

  if (!attempt.disconnectOperationID) {
    std::optional<Operation> deletion;
    try {
      deletion = co_await api->request<Operation>(path, "DELETE", std::nullopt,
                                                  *attempt.disconnectKey, true);
    } catch (const HTTPFailure& failure) {
      // The service no longer knows the connection (purged after its lease, or dropped with
      // a failed connect): nothing is leased any more.
      if (failure.status != 404) throw;
    }
    if (!deletion) {
      recordAttempt(std::nullopt);
      co_return;
    }
    attempt.disconnectOperationID = deletion->id;
    recordAttempt(attempt);
  }

  std::exception_ptr deletionFailed;
  try {
    (void)co_await api->waitForOperation(*attempt.disconnectOperationID);
  } catch (const HTTPFailure& failure) {
    if (failure.status != 409) throw;
    deletionFailed = std::current_exception();
  }
  if (deletionFailed) {
    // The deletion ended FAILED and will never succeed: the next release sends a fresh one.
    // A time-out or a network failure keeps both, since that deletion may still succeed.
    attempt.disconnectKey.reset();
    attempt.disconnectOperationID.reset();
    recordAttempt(attempt);
    std::rethrow_exception(deletionFailed);
  }

  recordAttempt(std::nullopt);
}

}  // namespace vz
