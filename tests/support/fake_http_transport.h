// FakeHTTPTransport: a scripted HTTPTransport for tests of everything that talks to the API.
// It records each request and answers from a script, on the caller's executor.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core/http_transport.h"

namespace vz {

class FakeHTTPTransport final : public HTTPTransport {
 public:
  /// Answers a request: return the reply, or throw to fail the send.
  using Responder = std::function<HTTPResponse(const URLRequest&)>;

  /// Every request sent, in order, as the transport received it.
  std::vector<URLRequest> requests;

  /// Each reply, if set, takes this much of the executor's uptime first (a cancellable sleep),
  /// so a test can cancel the caller while a request is in flight.
  std::chrono::nanoseconds latency{0};

  /// Answers the next request (the script is used up in order).
  void reply(int status, std::string body);
  void fail(std::exception_ptr error);
  void respond(Responder responder);

  /// Answers every request once the script is used up; without it such a request throws
  /// std::logic_error ("unexpected request"), which fails the caller.
  Responder fallback;

  Task<HTTPResponse> send(URLRequest request) override;

 private:
  std::deque<Responder> script_;
};

/// The body of a request or reply as text.
std::string bodyText(const Bytes& bytes);

}  // namespace vz
