// A signed-in model on the fakes for the connection flows' tests: ids, JSON replies of the
// connection API, the requests as sent (line, Idempotency-Key, body) and the attempt that was in
// the secret store when each request left.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/model/app_model.h"
#include "core/api_client.h"
#include "core/client_error.h"
#include "core/http_failure.h"
#include "core/json.h"
#include "tests/model/model_fakes.h"

namespace vz::test {

inline constexpr const char* kAccount = "installation:https://api.vudedarezor.test:user-1";
inline constexpr const char* kDevice = "D0000000-0000-4000-8000-000000000001";
inline constexpr const char* kConn1 = "C1000000-0000-4000-8000-000000000001";
inline constexpr const char* kConn2 = "C2000000-0000-4000-8000-000000000002";
inline constexpr const char* kOp1 = "01000000-0000-4000-8000-000000000001";
inline constexpr const char* kOp2 = "02000000-0000-4000-8000-000000000002";
inline constexpr const char* kOp3 = "03000000-0000-4000-8000-000000000003";

/// One request as the transport saw it.
struct Sent {
  std::string line;                // "METHOD path?query"
  std::optional<std::string> key;  // its Idempotency-Key
  std::string body;
  friend bool operator==(const Sent&, const Sent&) = default;
};

inline void PrintTo(const Sent& sent, std::ostream* os) {
  *os << sent.line << " [" << sent.key.value_or("-") << "] " << sent.body;
}

inline std::string operationJSON(const std::string& id, const std::string& status,
                                 std::optional<std::string> connectionId = std::nullopt,
                                 std::optional<std::string> errorCode = std::nullopt) {
  std::string out = R"({"id":")" + id + R"(","status":")" + status + R"(","statusUrl":"u")";
  if (connectionId) out += R"(,"connectionId":")" + *connectionId + R"(")";
  if (errorCode) out += R"(,"errorCode":")" + *errorCode + R"(")";
  return out + "}";
}

inline std::string connectionJSON(const std::string& id, const std::string& location, Date leaseEnd,
                                  const std::string& device = kDevice) {
  return R"({"id":")" + id + R"(","deviceId":")" + device + R"(","locationId":")" + location +
         R"(","status":"READY","leaseExpiresAt":")" + JSON::formatDate(leaseEnd) +
         R"(","configuration":{"endpointHost":"vpn.example.test","endpointPort":51820,)"
         R"("serverPublicKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=",)"
         R"("assignedAddresses":["10.8.0.2/32"],"dnsServers":["10.8.0.1"],)"
         R"("allowedIPs":["0.0.0.0/0"],"mtu":1420,"persistentKeepalive":25,)"
         R"("configurationRevision":1}})";
}

/// An error by name: a ClientError case, "HTTP <status>", "cancelled", "no access token: " and
/// the token source's error, or what() of any other.
inline std::string failureName(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ClientError& e) {
    return std::string(e.rawValue());
  } catch (const HTTPFailure& e) {
    return "HTTP " + std::to_string(e.status);
  } catch (const CancellationError&) {
    return "cancelled";
  } catch (const AccessTokenFailure& e) {
    return "no access token: " + failureName(e.cause());
  } catch (const std::exception& e) {
    return e.what();
  }
}

/// The error a finished task ended with, by `failureName`, or "" for success.
template <class T>
std::string failureOf(const TaskHandle<T>& handle) {
  if (!handle.isDone()) return "still running";
  try {
    (void)handle.result();
  } catch (...) {
    return failureName(std::current_exception());
  }
  return "";
}

class FlowTest : public ModelTest {
 public:
  FlowTest() {
    // Every request first notes the attempt that the secret store held when it left.
    auto routed = transport->fallback;
    transport->fallback = [this, routed](const URLRequest& request) -> HTTPResponse {
      attemptsAtRequests.push_back(storedAttempt());
      std::string line = request.method.value_or("GET") + " " + request.url->percentEncodedPath();
      if (const auto it = dynamicRoutes.find(line); it != dynamicRoutes.end()) {
        const auto [status, body] = it->second();
        return HTTPResponse{Bytes(body.begin(), body.end()), status};
      }
      return routed(request);
    };
  }

  /// The model signed in to an account with the usable locations "eu" and "us" ("eu"
  /// selected) and a registered device, recorded with `attempt`.
  void signedIn(std::optional<Attempt> attempt = std::nullopt) {
    model->accountKey = std::string(kAccount);
    model->customer = Customer{"c-1", {}, "ada@example.test", true, "ACTIVE"};
    model->access = JSON::makeDecoder().decode<Access>(accessJSON(true));
    model->locations = JSON::makeDecoder().decode<std::vector<Location>>(
        listJSON({locationJSON("eu", true, true), locationJSON("us", true, true)}));
    model->selectedLocation = std::string("eu");
    model->phase = AppModel::Phase::disconnected;
    model->installation = Installation{Bytes(32, 9), RegisterDevice("n", "LINUX", "k", "v"),
                                       "REG-KEY", std::string(kDevice), std::move(attempt)};
    model->persistInstallation();
  }

  /// The device list that shows the registered device as active.
  void routeDeviceActive() {
    route("GET /api/v1/devices?offset=0&limit=100", 200,
          R"([{"id":")" + std::string(kDevice) + R"(","name":"n","status":"ACTIVE"}])");
  }

  /// A connection of the device at `location` whose lease ends in `lease`.
  std::string leased(const std::string& id, const std::string& location,
                     std::chrono::seconds lease = std::chrono::seconds(600)) {
    return connectionJSON(id, location, executor.wallNow() + lease);
  }
  Connection leasedConnection(const std::string& id, const std::string& location,
                              std::chrono::seconds lease = std::chrono::seconds(600)) {
    return JSON::makeDecoder().decode<Connection>(leased(id, location, lease));
  }

  /// The attempt in the secret store's installation item; none without item or attempt.
  std::optional<Attempt> storedAttempt() const {
    const auto items = store->items();
    const auto it = items.find(kAccount);
    if (it == items.end()) return std::nullopt;
    return JSON::makeDecoder().decode<Installation>(it->second).attempt;
  }

  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    const auto lines = requestLines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out.push_back(Sent{lines[i], requestHeader(i, "Idempotency-Key"), requestBody(i)});
    }
    return out;
  }

  template <class T>
  TaskHandle<T> run(Task<T> task) {
    auto handle = spawn(executor, std::move(task));
    executor.runUntilIdle();
    return handle;
  }

  /// Answers every request "METHOD path" (no query) from a function, before the routes.
  std::map<std::string, std::function<std::pair<int, std::string>()>> dynamicRoutes;
  std::vector<std::optional<Attempt>> attemptsAtRequests;
};

}  // namespace vz::test
