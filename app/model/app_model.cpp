/*
 * Builds the AppModel from checked collaborators and runs its tasks. `make` validates the
 * collaborators, supplies a default secret store, then constructs the model, which resolves its
 * language at once. `perform`, `startMonitor` and `startSessionKeepAlive` spawn tasks on the
 * model's executor, each carrying the epoch current at its start, so a task outlived by its epoch
 * leaves the published state alone.
 */
#include "app/model/app_model.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "app/model/app_language.h"
#include "app/platform/bundle.h"
#include "app/platform/process_info.h"
#include "app/platform/user_defaults.h"
#include "core/async/task_context.h"
#include "core/keychain.h"

namespace vz {

namespace {

// Indexed by the Phase value, so the order must match the enum's nine cases: Phase::connected, the
// sixth case, casts to 5 and reads "connected".
constexpr std::array<std::string_view, 9> kPhaseNames{
    "signedOut", "signingIn",    "loading", "disconnected", "connecting",
    "connected", "reconnecting", "blocked", "signingOut",
};

constexpr const char* kLanguageKey = "language";

bool hasArgument(std::string_view flag) {
  for (const auto& argument : ProcessInfo::arguments()) {
    if (argument == flag) return true;
  }
  return false;
}

// Saved "fr" with preferred {"de-AT"} resolves to "de"; without standard defaults only the
// preferred list counts.
std::string initialLanguage() {
  std::optional<std::string> saved;
  if (const auto defaults = UserDefaults::standard()) saved = defaults->string(kLanguageKey);
  return AppLanguage::resolve(saved, ProcessInfo::preferredLanguages());
}

// Runs before construction, so a missing collaborator throws and no model exists; the executor
// check also guards the constructor's dereference.
AppModel::Collaborators checked(AppModel::Collaborators c) {
  if (!c.tunnel || !c.auth || !c.transport || !c.executor) {
    throw std::invalid_argument(
        "AppModel needs a tunnel, a sign-in session, a transport and an "
        "executor");
  }
  if (!c.store) c.store = std::make_shared<Keychain>(AppModel::kBundleIdentifier);
  return c;
}

// The API client keeps a reference to its transport; the deleter keeps the transport alive
// for as long as anyone holds the client.
std::shared_ptr<APIClient> makeAPIClient(std::shared_ptr<HTTPTransport> transport,
                                         std::shared_ptr<AuthenticationSession> auth) {
  HTTPTransport& target = *transport;
  std::shared_ptr<APIClient> api(new APIClient(target),
                                 [transport](APIClient* client) { delete client; });
  // The session is asked on each call, not copied, and the capture keeps it alive as long as the
  // client.
  api->token = [auth] { return auth->currentAccessToken(); };
  return api;
}

}  // namespace

std::string_view AppModel::rawValue(Phase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

// The found index casts back to the enum, relying on the same order as rawValue.
std::optional<AppModel::Phase> AppModel::phaseFromRawValue(std::string_view raw) {
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] == raw) return static_cast<Phase>(i);
  }
  return std::nullopt;
}

std::shared_ptr<AppModel> AppModel::make(Collaborators collaborators) {
  return std::make_shared<AppModel>(ConstructionKey{}, checked(std::move(collaborators)));
}

// Members initialise in declaration order, so `api` is built only after `transport` and `auth`
// were moved in, which makeAPIClient reads.
AppModel::AppModel(ConstructionKey, Collaborators c)
    : executor(*c.executor),
      phase(objectWillChange, Phase::loading),
      customer(objectWillChange, std::nullopt),
      access(objectWillChange, std::nullopt),
      subscription(objectWillChange, std::nullopt),
      locations(objectWillChange, {}),
      selectedLocation(objectWillChange, ""),
      errorKey(objectWillChange, std::nullopt),
      supportID(objectWillChange, std::nullopt),
      busy(objectWillChange, false),
      received(objectWillChange, 0),
      sent(objectWillChange, 0),
      // The initial value is stored without writing it back; only later assignments store.
      language(objectWillChange, initialLanguage(),
               [this](const std::string& code) {
                 // `preview` is declared after `language`, yet this runs only on later
                 // assignments, when it is set; preview mode never writes the defaults.
                 if (preview) return;
                 if (const auto defaults = UserDefaults::standard()) {
                   defaults->setString(kLanguageKey, code);
                 }
               }),
      preview(hasArgument("--preview")),
      loginItem(std::move(c.loginItem)),
      tunnel(std::move(c.tunnel)),
      auth(std::move(c.auth)),
      transport(std::move(c.transport)),
      api(makeAPIClient(transport, auth)),
      store(std::move(c.store)),
      sessionKeepAliveNanoseconds(c.sessionKeepAliveNanoseconds),
      urlOpener(std::move(c.urlOpener)),
      epoch(UUID::random()),
      lastRenewUptime(-std::numeric_limits<double>::infinity()),
      startedAt(executor.wallNow()),
      monitorLoop(&AppModel::monitorConnection) {}

AppModel::~AppModel() = default;

Date AppModel::now() const {
  return detail::currentContext() ? currentExecutor().wallNow() : executor.wallNow();
}

double AppModel::uptimeSeconds() const {
  const Uptime uptime = detail::currentContext() ? currentExecutor().uptime() : executor.uptime();
  return std::chrono::duration<double>(uptime).count();
}

// A code outside the supported list reads the "en" table: "fr" gives "en.lproj".
std::string AppModel::localizedText(const std::string& key) const {
  std::string code = "en";
  for (const auto supported : AppLanguage::supported) {
    if (supported == language.get()) code = std::string(supported);
  }
  const auto directory = Bundle::pathForResource(code, "lproj");
  if (!directory) return key;
  return Bundle::localizedString(*directory, key);
}

void AppModel::perform(OperationBody operation) {
  if (busy.get()) return;
  busy = true;
  errorKey = std::nullopt;
  supportID = std::nullopt;
  // The start epoch travels with the task so runOperation can tell whether disconnect, sign-out or
  // quit replaced it; the strong reference keeps the model alive until the task ends.
  const UUID captured = epoch;
  work = spawn(executor, runOperation(std::move(operation), shared_from_this(), captured));
}

Task<> AppModel::runOperation(OperationBody operation, std::shared_ptr<AppModel> model,
                              UUID epoch) {
  std::exception_ptr failure;
  try {
    co_await operation();
  } catch (...) {
    failure = std::current_exception();
  }
  // Only the same epoch clears busy: after disconnect replaced the epoch and started its own
  // operation, this abandoned task would otherwise clear the new operation's flag.
  if (!failure || isCancelled()) {
    if (model->epoch == epoch) model->busy = false;
    co_return;
  }
  // A stale failure shows no error and leaves the phase to the flow that replaced it.
  if (model->epoch != epoch) co_return;

  model->presentError(failure);
  if (model->tunnel->isActive()) {
    try {
      co_await model->tunnel->block();
    } catch (...) {
      // Blocking reports nothing; the phase is settled either way.
    }
    model->phase = Phase::blocked;
  } else {
    model->phase = model->customer.get() ? Phase::disconnected : Phase::signedOut;
  }
  // Checked again because the epoch may have changed while blocking was awaited.
  if (model->epoch == epoch) model->busy = false;
}

void AppModel::startMonitor() {
  if (monitor) monitor.cancel();
  // The old monitor is cancelled first so at most one runs; the epoch lets it end once replaced.
  const UUID captured = epoch;
  monitor = spawn(executor, monitorLoop(shared_from_this(), captured));
}

void AppModel::startSessionKeepAlive() {
  if (sessionKeepAlive) sessionKeepAlive.cancel();
  const UUID captured = epoch;
  sessionKeepAlive = spawn(executor, runSessionKeepAlive(weak_from_this(), captured));
}

}  // namespace vz
