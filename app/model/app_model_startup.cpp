// Start-up, account loading and the preview mode of AppModel.
#include <chrono>
#include <string>

#include "app/model/app_model.h"
#include "app/platform/process_info.h"
#include "core/async/task_context.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "core/json.h"

namespace vz {

namespace {

// Compares whole arguments, so "--connected=1" does not count as "--connected".
bool hasArgument(std::string_view flag) {
  for (const auto& argument : ProcessInfo::arguments()) {
    if (argument == flag) return true;
  }
  return false;
}

template <class T>
std::optional<T> fixture(const std::string& text) {
  // Any decode failure yields no value instead of an exception.
  try {
    return JSON::makeDecoder().decode<T>(text);
  } catch (...) {
    return std::nullopt;
  }
}

bool usable(const Location& location) { return location.allowed && location.available; }

// The previous choice while that location stays usable, else the first usable one, else none.
std::string settledSelection(const std::vector<Location>& locations, const std::string& current) {
  // For example, with eu and us both usable, "us" stays "us", an unknown "xx" becomes "eu", and
  // with none usable the result is "".
  for (const auto& location : locations) {
    if (location.id == current && usable(location)) return current;
  }
  for (const auto& location : locations) {
    if (usable(location)) return location.id;
  }
  return "";
}

}  // namespace

// Outside preview the bootstrap runs as tracked work; a preview applies its fixtures at once.
void AppModel::start() {
  if (!preview) {
    perform([this] { return bootstrap(); });
    return;
  }
  applyPreviewFixtures();
}

void AppModel::applyPreviewFixtures() {
  const auto& arguments = ProcessInfo::arguments();
  // Only the first --language counts, and it takes the next argument; when it comes last, the
  // language stays unchanged.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--language") continue;
    if (i + 1 < arguments.size()) language = arguments[i + 1];
    break;
  }

  customer =
      fixture<Customer>(R"({"id":"preview","displayName":"Robin","email":"robin@example.test",)"
                        R"("emailVerified":true,"accountStatus":"ACTIVE"})");
  access = fixture<Access>(
      R"({"allowed":true,"maxRegisteredDevices":5,"maxConcurrentDeviceConnections":5})");
  // A paid-until date one day ahead keeps the preview plan current on any day.
  const auto paidUntil = JSON::formatDate(now() + std::chrono::hours(24));
  subscription = fixture<Subscription>(R"({"status":"active","plan":{"name":"VudedareZOR Tavix"},)"
                                       R"("paidUntil":")" +
                                       paidUntil + R"("})");
  // Applied after the defaults, so it overrides both of them.
  if (hasArgument("--no-plan")) {
    access = fixture<Access>(R"({"allowed":false})");
    subscription = fixture<Subscription>(R"({"status":"none"})");
  }
  locations = fixture<std::vector<Location>>(
                  R"([{"id":"eu","name":"Europe","region":"eu","allowed":true,"available":true},)"
                  R"({"id":"us","name":"United States","region":"us","allowed":true,)"
                  R"("available":true}])")
                  .value_or(std::vector<Location>{});
  selectedLocation = std::string("eu");
  phase = Phase::disconnected;
  // The flags are applied in this order, so --welcome together with --connected still ends
  // signedOut, although the traffic counts stay set.
  if (hasArgument("--connected")) {
    phase = Phase::connected;
    received = 4'308'000;
    sent = 895'000;
  }
  if (hasArgument("--welcome")) {
    customer = std::nullopt;
    access = std::nullopt;
    phase = Phase::signedOut;
  }
}

Task<> AppModel::bootstrap() {
  co_await tunnel->reload();
  const bool restored = co_await auth->restore();
  if (!restored) {
    // Without a restored session, a tunnel still running is stopped.
    if (tunnel->isActive()) co_await tunnel->stop();
    phase = Phase::signedOut;
    co_return;
  }

  co_await loadAccount();
  startSessionKeepAlive();
  // This comes from the installation record that loadAccount has just read for this account.
  const std::optional<std::string> recorded =
      installation && installation->attempt ? installation->attempt->connectionID : std::nullopt;
  // Resuming needs both an active tunnel and a recorded connection; if either is missing, the
  // model starts out disconnected.
  if (tunnel->isActive() && recorded) {
    // Resumed as it is: the monitor judges the tunnel by its health.
    const auto resumed = co_await api->request<Connection>("/api/v1/vpn/connections/" + *recorded,
                                                           "GET", std::nullopt, std::nullopt, true);
    connection = resumed;
    selectedLocation = resumed.locationId;
    // The phase stays connecting until the monitor sees a fresh handshake.
    phase = Phase::connecting;
    startMonitor();
  } else {
    phase = Phase::disconnected;
  }
}

Task<> AppModel::loadAccount() {
  const auto loadedCustomer =
      co_await api->request<Customer>("/api/v1/me", "GET", std::nullopt, std::nullopt, true);
  const auto loadedAccess =
      co_await api->request<Access>("/api/v1/me/access", "GET", std::nullopt, std::nullopt, true);
  const auto loadedLocations = co_await api->request<std::vector<Location>>(
      "/api/v1/locations", "GET", std::nullopt, std::nullopt, true);
  std::optional<Subscription> loadedSubscription;
  try {
    loadedSubscription = co_await api->request<Subscription>("/api/v1/billing/subscription", "GET",
                                                             std::nullopt, std::nullopt, true);
  } catch (...) {
    loadedSubscription = std::nullopt;  // no plan shown; never an error
  }
  // Nothing is assigned until all the required requests have succeeded and no cancellation has
  // come, so a failed load leaves the earlier state untouched.
  checkCancellation();

  customer = loadedCustomer;
  access = loadedAccess;
  subscription = loadedSubscription;
  locations = loadedLocations;

  const auto user = auth->subject();
  if (!user) throw ClientError(ClientError::signInRequired);
  // The key joins the API base URL and the subject, so each server and user gets a separate
  // installation record.
  accountKey = "installation:" + Environment::apiBaseURL().absoluteString() + ":" + *user;
  // When nothing is stored under the key, the installation keeps its current value.
  if (const auto stored = store->read(*accountKey)) {
    installation = JSON::makeDecoder().decode<Installation>(*stored);
  }

  selectedLocation = settledSelection(*locations, *selectedLocation);
}

}  // namespace vz
