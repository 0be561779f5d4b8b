// The one way an HTTP request leaves the process. Every transport of the client (direct,
// fixed-address control, routed) implements this interface, so callers never know which one
// carried their request.
#pragma once

#include "core/async/task.h"
#include "core/types.h"
#include "core/url_request.h"

namespace vz {

/// What came back: the complete reply body and the HTTP status code.
struct HTTPResponse {
  Bytes body;
  int status = 0;

  friend bool operator==(const HTTPResponse&, const HTTPResponse&) = default;
};

/// Sends one request and delivers the whole reply.
///
/// What a caller may rely on:
/// - The final HTTP status that arrives is returned, whatever it is (3xx, 4xx, 5xx included);
///   a status is never turned into an error and a redirect is never followed.
/// - What throws is the transport's own refusal (a request outside its policy, an oversized
///   or malformed reply, as `ClientError`), a network failure or time-out, and cancellation
///   of the calling task (`CancellationError`). Errors are thrown by the returned task; the
///   call that creates it does not throw.
/// - The returned task resumes the caller on the caller's executor; it never blocks the
///   executor's thread while waiting.
/// - Implementations keep no per-request state between calls and may be called from several
///   tasks at once; the request is taken by value.
class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;

  virtual Task<HTTPResponse> send(URLRequest request) = 0;
};

}  // namespace vz
