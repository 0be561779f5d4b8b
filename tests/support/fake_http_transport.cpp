/*
 * FakeHTTPTransport answers each send with the next scripted responder, in the order they were
 * added, and uses fallback once the script runs out. With neither, it throws logic_error. Every
 * request is recorded first, and any latency is slept through before the answer.
 */
#include "tests/support/fake_http_transport.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "core/async/sleep.h"

namespace vz {

void FakeHTTPTransport::reply(int status, std::string body) {
  respond([status, body = std::move(body)](const URLRequest&) {
    return HTTPResponse{Bytes(body.begin(), body.end()), status};
  });
}

void FakeHTTPTransport::fail(std::exception_ptr error) {
  respond([error](const URLRequest&) -> HTTPResponse { std::rethrow_exception(error); });
}

void FakeHTTPTransport::respond(Responder responder) { script_.push_back(std::move(responder)); }

Task<HTTPResponse> FakeHTTPTransport::send(URLRequest request) {
  requests.push_back(request);
  std::optional<Responder> scripted;
  if (!script_.empty()) {
    // The responder is taken before the sleep, so a responder queued meanwhile serves the next
    // request.
    scripted = std::move(script_.front());
    script_.pop_front();
  } else if (!fallback) {
    throw std::logic_error("unexpected request");
  }
  if (latency > std::chrono::nanoseconds(0)) co_await sleep(latency);
  // The fallback is called in place, so a stateful one keeps its state between requests.
  co_return scripted ? (*scripted)(request) : fallback(request);
}

std::string bodyText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace vz
