#include "core/api_client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "core/async/sleep.h"
#include "core/async/task_context.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "core/http_failure.h"
#include "core/url_policy.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPathPrefix = "/api/v1/";
constexpr auto kRequestTimeout = 60s;
constexpr auto kOperationDeadline = 150s;
constexpr double kFirstDelaySeconds = 1.0;
constexpr double kDelayGrowth = 1.3;
constexpr double kLargestDelaySeconds = 5.0;
constexpr std::chrono::nanoseconds kLargestJitter = 300ms;

// 8-4-4-4-12 hexadecimal digits, either case.
bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Uniform over [0, kLargestJitter], both ends included, from the system's secure random source.
std::chrono::nanoseconds jitter() {
  std::uint64_t random = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  return std::chrono::nanoseconds(random % (kLargestJitter.count() + 1));
}

// Deadlines follow the uptime of the executor the operation runs on, so a change of the wall
// clock never shortens or stretches a wait.
Uptime uptimeNow() { return currentExecutor().uptime(); }

std::optional<Problem> decodeProblem(const Bytes& body) {
  try {
    return JSON::makeDecoder().decode<Problem>(body);
  } catch (const std::exception&) {
    return std::nullopt;  // a body that is not a problem document only loses its detail
  }
}

}  // namespace

Task<Bytes> APIClient::data(std::string path, std::string method, std::optional<Bytes> body,
                            std::optional<std::string> idempotencyKey, bool authenticated) {
  if (!path.starts_with(kPathPrefix)) throw ClientError(ClientError::invalidResponse);
  // The path is absolute, so resolving it against the base URL is appending it; dot segments
  // are not removed, and the URL policy refuses them.
  auto url = URL::parse(Environment::apiBaseURL().absoluteString() + path);
  if (!url || !URLPolicy::isAPIURL(*url)) throw ClientError(ClientError::invalidResponse);

  URLRequest request;
  request.url = std::move(url);
  request.method = std::move(method);
  request.timeout = kRequestTimeout;
  request.headerFields["Accept"] = "application/json";
  if (body) request.headerFields["Content-Type"] = "application/json";
  request.body = std::move(body);
  if (idempotencyKey) request.headerFields["Idempotency-Key"] = *idempotencyKey;

  if (authenticated) {
    if (!token) throw ClientError(ClientError::signInRequired);
    auto source = token;  // kept in this frame while its task runs, even if `token` is replaced
    std::string accessToken;
    try {
      accessToken = co_await source();
    } catch (const ClientError&) {
      throw;
    } catch (const CancellationError&) {
      throw;
    } catch (...) {
      // Whatever status the identity server answered, it is not the API's answer to this
      // request: a caller that reads statuses must not take it for one.
      throw AccessTokenFailure(std::current_exception());
    }
    request.headerFields["Authorization"] = "Bearer " + accessToken;
  }

  checkCancellation();
  HTTPResponse response = co_await transport_.send(std::move(request));
  checkCancellation();

  if (response.status >= 200 && response.status <= 299) co_return std::move(response.body);
  throw HTTPFailure(response.status, decodeProblem(response.body));
}

Task<Operation> APIClient::waitForOperation(std::string id) {
  if (!isUUID(id)) throw ClientError(ClientError::invalidResponse);
  const Uptime deadline = uptimeNow() + kOperationDeadline;
  double delaySeconds = kFirstDelaySeconds;

  if (uptimeNow() >= deadline) throw ClientError(ClientError::operationTimedOut);
  checkCancellation();
  for (;;) {
    Operation operation = co_await request<Operation>(std::string(kPathPrefix) + "operations/" + id,
                                                      "GET", std::nullopt, std::nullopt, true);
    if (operation.id != id) throw ClientError(ClientError::invalidResponse);
    if (operation.status == "SUCCEEDED") co_return operation;
    if (operation.status == "FAILED") {
      throw HTTPFailure(409, Problem{.code = operation.errorCode, .status = 409});
    }
    if (operation.status != "PENDING") throw ClientError(ClientError::invalidResponse);

    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(delaySeconds));
    co_await sleep(delay + jitter());
    if (uptimeNow() >= deadline) throw ClientError(ClientError::operationTimedOut);
    delaySeconds = std::min(delaySeconds * kDelayGrowth, kLargestDelaySeconds);
    checkCancellation();
  }
}

}  // namespace vz
