// Release of the connection recorded in the installation's attempt: before a new connect, by
// recovery after a lease ended, and by disconnect, sign-out and quit.
#include <memory>
#include <optional>
#include <string>

#include "app/model/app_model.h"
#include "core/client_error.h"
#include "core/http_failure.h"

namespace vz {

namespace {

// The service answers a request it already carried out under an Idempotency-Key with its first
// reply, so a replay refused with any other client error was never carried out and never will
// be. 401, 408 and 429 say nothing about the request itself: it may succeed later.
bool refusedForGood(const HTTPFailure& failure) {
  return failure.status >= 400 && failure.status < 500 && failure.status != 401 &&
         failure.status != 408 && failure.status != 429;
}

// Deleting a connection the service no longer knows (purged after its lease, or dropped with a
// failed connect) leaves nothing leased.
bool connectionGone(const HTTPFailure& failure) {
  return failure.status == 404 || failure.status == 410;
}

// The operation at `path`; none when the service no longer knows it.
Task<std::optional<Operation>> readOperation(std::shared_ptr<APIClient> api, std::string path) {
  try {
    co_return co_await api->request<Operation>(path, "GET", std::nullopt, std::nullopt, true);
  } catch (const HTTPFailure& failure) {
    if (failure.status != 404) throw;
  }
  co_return std::nullopt;
}

}  // namespace

Task<std::optional<Operation>> AppModel::settledOperation(std::string operationID) {
  const std::string path = "/api/v1/operations/" + operationID;
  const auto read = co_await readOperation(api, path);
  if (!read || read->status != "PENDING") co_return read;

  std::optional<Operation> waited;
  std::exception_ptr waitFailure;
  try {
    waited = co_await api->waitForOperation(operationID);
  } catch (...) {
    waitFailure = std::current_exception();
  }
  if (waited) co_return waited;
  // Only an operation that ended FAILED, or that the service has forgotten, lets the caller go
  // on; one still pending, or one that succeeded after the wait gave up, fails with the wait's
  // error.
  const auto again = co_await readOperation(api, path);
  if (!again || again->status == "FAILED") co_return again;
  std::rethrow_exception(waitFailure);
}

Task<> AppModel::releaseServerConnection() {
  if (!installation || !installation->attempt || !installation->deviceID) co_return;
  // The release works on its own copy and writes it back after every step it learns from.
  Attempt attempt = *installation->attempt;
  const std::string deviceID = *installation->deviceID;
  const bool switchReplay = attempt.kind == "switch" && attempt.connectionID;

  bool moved = true;
  if (!attempt.operationID) {
    // The request was never answered: send it again under its first key.
    std::optional<Operation> replayed;
    try {
      replayed = co_await sendAttemptRequest(attempt, deviceID);
    } catch (const HTTPFailure& failure) {
      if (!refusedForGood(failure)) throw;
    }
    if (replayed) {
      if (replayed->connectionId && attempt.kind != "switch") {
        attempt.connectionID = replayed->connectionId;
      }
      attempt.operationID = replayed->id;
      recordAttempt(attempt);
    } else if (switchReplay) {
      // A refused switch moved nothing: the device holds the connection it moved from.
      moved = false;
    } else {
      // A refused connect leased nothing.
      recordAttempt(std::nullopt);
      co_return;
    }
  }

  if (attempt.kind == "switch" && moved) {
    // The operation names the connection to delete; one that names none (a failed switch
    // whose new connection is gone), or one the service has forgotten, leaves the one the
    // switch moved from.
    const auto settled = co_await settledOperation(*attempt.operationID);
    if (settled && settled->connectionId) attempt.connectionID = settled->connectionId;
    recordAttempt(attempt);
  } else if (attempt.kind != "switch" && !attempt.connectionID) {
    // A connect answered without a connection id: its operation tells which connection was
    // made, or that none was. Once the service has forgotten it, nothing can be named and the
    // lease, if any, ends by itself.
    const auto settled = co_await settledOperation(*attempt.operationID);
    if (settled && settled->connectionId) {
      attempt.connectionID = settled->connectionId;
      recordAttempt(attempt);
    } else if (!settled || settled->status == "FAILED") {
      recordAttempt(std::nullopt);
      co_return;
    }
  }

  if (!attempt.connectionID) throw ClientError(ClientError::cleanupPending);
  const std::string path = "/api/v1/vpn/connections/" + *attempt.connectionID;

  for (bool afresh = false;; afresh = true) {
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
        if (!connectionGone(failure)) throw;
      }
      if (!deletion) break;
      attempt.disconnectOperationID = deletion->id;
      recordAttempt(attempt);
    }

    std::exception_ptr deletionLost;
    int lostStatus = 0;
    try {
      (void)co_await api->waitForOperation(*attempt.disconnectOperationID);
    } catch (const HTTPFailure& failure) {
      if (failure.status != 409 && failure.status != 404) throw;
      deletionLost = std::current_exception();
      lostStatus = failure.status;
    }
    if (!deletionLost) break;
    // The deletion ended FAILED, or the service has forgotten it: it will never succeed, so
    // its key and operation go. A time-out or a network failure keeps both, since that
    // deletion may still succeed. A FAILED one ends this release (the next one deletes
    // afresh); a forgotten one is sent afresh at once.
    attempt.disconnectKey.reset();
    attempt.disconnectOperationID.reset();
    recordAttempt(attempt);
    if (lostStatus == 409 || afresh) std::rethrow_exception(deletionLost);
  }

  recordAttempt(std::nullopt);
}

}  // namespace vz
