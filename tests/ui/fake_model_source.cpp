/*
 * FakeModelSource is a scripted model. start decodes JSON fixtures chosen by the arguments; each
 * action and setter writes its fields and then calls changed, which runs the one registered change
 * handler. A handler set before start therefore sees one notification per call. signIn and
 * prepareForQuit reuse start and signOut, so they share start's argument handling and signOut's
 * field changes.
 */
#include "tests/ui/fake_model_source.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/json.h"

namespace vz {

namespace {

// These fixture texts are decoded only in start. Each test therefore gets fresh values.
constexpr const char* kCustomer =
    R"({"id":"preview","displayName":"Mira","email":"mira@example.test","emailVerified":true,)"
    R"("accountStatus":"ACTIVE"})";
constexpr const char* kAccess =
    R"({"allowed":true,"maxRegisteredDevices":5,"maxConcurrentDeviceConnections":5})";
constexpr const char* kNoPlanAccess = R"({"allowed":false})";
constexpr const char* kNoPlanSubscription = R"({"status":"none"})";
constexpr const char* kLocations =
    R"([{"id":"eu","name":"Europe","region":"eu","allowed":true,"available":true},)"
    R"({"id":"us","name":"United States","region":"us","allowed":true,"available":true}])";

// A fixture that does not decode reads as nothing, like a record the server did not send.
template <class T>
std::optional<T> fixture(const std::string& text) {
  try {
    return JSON::makeDecoder().decode<T>(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

FakeModelSource::FakeModelSource(Executor& executor, std::vector<std::string> arguments,
                                 TextLookup texts)
    : executor_(executor), arguments_(std::move(arguments)), texts_(std::move(texts)) {}

// Without a lookup the key itself comes back, so tests can compare keys directly.
std::string FakeModelSource::localizedText(const std::string& key) const {
  return texts_ ? texts_(language_, key) : key;
}

void FakeModelSource::setChangeHandler(std::function<void()> onChange) {
  onChange_ = std::move(onChange);
}

void FakeModelSource::changed() {
  if (onChange_) onChange_();
}

// Only an exact match of a whole argument counts.
bool FakeModelSource::hasArgument(const std::string& flag) const {
  return std::find(arguments_.begin(), arguments_.end(), flag) != arguments_.end();
}

void FakeModelSource::start() {
  // "--language" takes effect only when a value follows it. For example, {"app", "--language",
  // "de"} gives "de", but a trailing "--language" leaves the current language unchanged.
  const auto language = std::find(arguments_.begin(), arguments_.end(), "--language");
  if (language != arguments_.end() && std::next(language) != arguments_.end()) {
    language_ = *std::next(language);
  }
  customer_ = fixture<Customer>(kCustomer);
  access_ = fixture<Access>(kAccess);
  // Paid-until is set 24 hours after the executor's wall clock, so the plan is active relative to
  // the test's own clock.
  const auto paidUntil = JSON::formatDate(executor_.wallNow() + std::chrono::hours(24));
  subscription_ = fixture<Subscription>(
      R"({"status":"active","plan":{"name":"VudedareZOR Tavix"},"paidUntil":")" + paidUntil +
      R"("})");
  // This is applied after access and subscription have been set, so it overrides both.
  if (hasArgument("--no-plan")) {
    access_ = fixture<Access>(kNoPlanAccess);
    subscription_ = fixture<Subscription>(kNoPlanSubscription);
  }
  locations_ = fixture<std::vector<Location>>(kLocations).value_or(std::vector<Location>{});
  selectedLocation_ = "eu";
  phase_ = "disconnected";
  if (hasArgument("--connected")) {
    phase_ = "connected";
    received_ = 4'308'000;
    sent_ = 895'000;
  }
  // "--welcome" is applied last. It wins over "--connected" for the phase but leaves the counters
  // set.
  if (hasArgument("--welcome")) {
    customer_.reset();
    access_.reset();
    phase_ = "signedOut";
  }
  // There is one notification for everything start changed.
  changed();
}

void FakeModelSource::setSelectedLocation(std::string id) {
  selectedLocation_ = std::move(id);
  changed();
}

void FakeModelSource::setLanguage(std::string code) {
  language_ = std::move(code);  // preview mode stores nothing
  changed();
}

void FakeModelSource::setErrorKey(std::optional<std::string> key) {
  errorKey_ = std::move(key);
  changed();
}

void FakeModelSource::connect() { setPhase("connected"); }

void FakeModelSource::disconnect() {
  ++disconnectCalls;
  setPhase("disconnected");
}

// The credentials are ignored. When busy, the call is only counted. Otherwise start runs again,
// which reloads every fixture, resets the selection to "eu", and sets the phase from the
// arguments.
void FakeModelSource::signIn(std::string, std::string, std::string, bool) {
  ++signInCalls;
  if (busy_) return;
  start();
}

void FakeModelSource::cancelSignIn() {
  busy_ = false;
  phase_ = "signedOut";
  changed();
}

// Only the customer is cleared; access and subscription keep their values.
void FakeModelSource::signOut() {
  customer_.reset();
  phase_ = "signedOut";
  changed();
}

// The sign-out is in the task's body, so it happens when the task runs, not when it is created.
Task<> FakeModelSource::prepareForQuit() {
  signOut();
  co_return;
}

void FakeModelSource::setPhase(std::string phase) {
  phase_ = std::move(phase);
  changed();
}

void FakeModelSource::setCustomer(std::optional<Customer> customer) {
  customer_ = std::move(customer);
  changed();
}

void FakeModelSource::setAccess(std::optional<Access> access) {
  access_ = std::move(access);
  changed();
}

void FakeModelSource::setSubscription(std::optional<Subscription> subscription) {
  subscription_ = std::move(subscription);
  changed();
}

void FakeModelSource::setLocations(std::vector<Location> locations) {
  locations_ = std::move(locations);
  changed();
}

void FakeModelSource::setSupportID(std::optional<std::string> id) {
  supportID_ = std::move(id);
  changed();
}

void FakeModelSource::setBusy(bool busy) {
  busy_ = busy;
  changed();
}

// Both counters change with a single notification.
void FakeModelSource::setCounters(std::uint64_t received, std::uint64_t sent) {
  received_ = received;
  sent_ = sent;
  changed();
}

void FakeModelSource::setLoginItem(bool enabled, bool requiresApproval, bool failed) {
  loginItemEnabled_ = enabled;
  loginItemRequiresApproval_ = requiresApproval;
  loginItemFailed_ = failed;
  changed();
}

}  // namespace vz
