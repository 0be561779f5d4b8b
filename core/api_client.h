// APIClient: the client of the service's REST API. It builds requests under "/api/v1/" on the
// API host, adds the JSON and authorization headers, turns non-2xx replies into HTTPFailure,
// decodes records, and waits for the server's asynchronous operations by polling.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/api_records.h"
#include "core/async/task.h"
#include "core/http_transport.h"
#include "core/json.h"
#include "core/types.h"

namespace vz {

/// Thrown by an authenticated request whose token source failed with anything but a
/// `ClientError` or a cancellation (a refused or failed refresh, a network failure, an
/// undecodable reply): no request reached the API, so nothing is known of the request itself.
/// `cause()` is the source's own error, which is what the user is shown.
class AccessTokenFailure : public std::runtime_error {
 public:
  explicit AccessTokenFailure(std::exception_ptr cause)
      : std::runtime_error("could not get an access token"), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

/// Keeps no per-request state: several requests may be in flight at once. Every operation
/// runs on the executor of the task that awaits it and reads that executor's clocks.
class APIClient {
 public:
  /// Requests go through `transport`, which must outlive the client.
  explicit APIClient(HTTPTransport& transport) : transport_(transport) {}

  /// Yields the current access token; empty (none) until the owner sets it. Its `ClientError`s
  /// and cancellations reach the caller of an authenticated request unchanged, any other error
  /// as `AccessTokenFailure`.
  std::function<Task<std::string>()> token;

  /// Sends `method` to `path` (which may carry a query) and returns the body of a 2xx reply.
  /// Throws `ClientError::invalidResponse` for a path outside "/api/v1/" or the URL policy,
  /// `ClientError::signInRequired` for an authenticated request without a token source,
  /// `AccessTokenFailure` as `token` says, `HTTPFailure` for any other status of the reply,
  /// `CancellationError` when the calling task is cancelled before or while sending; transport
  /// errors pass unchanged.
  Task<Bytes> data(std::string path, std::string method, std::optional<Bytes> body,
                   std::optional<std::string> idempotencyKey, bool authenticated);

  /// `data`, then the reply decoded as `T` (a record or a std::vector of records); a decoding
  /// error passes unchanged.
  template <class T>
  Task<T> request(std::string path, std::string method, std::optional<Bytes> body,
                  std::optional<std::string> idempotencyKey, bool authenticated) {
    const Bytes reply = co_await data(std::move(path), std::move(method), std::move(body),
                                      std::move(idempotencyKey), authenticated);
    co_return JSON::makeDecoder().decode<T>(reply);
  }

  /// Polls the operation `id` (a UUID, sent exactly as given) until it ends. Returns it once
  /// SUCCEEDED; FAILED throws `HTTPFailure` 409 carrying the operation's error code; a reply
  /// for another id or with an unknown status throws `ClientError::invalidResponse`; an
  /// operation still pending 150 s of uptime after the call throws
  /// `ClientError::operationTimedOut`. Polls are 1.0 s apart at first, growing by 1.3 up to
  /// 5.0 s, each with 0 to 0.3 s of random jitter added.
  Task<Operation> waitForOperation(std::string id);

 private:
  HTTPTransport& transport_;
};

}  // namespace vz
