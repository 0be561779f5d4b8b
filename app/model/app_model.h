// AppModel: the application's one central object. It holds what the window and the menu bar
// show (published fields), runs the user's actions as cancellable tasks on the main executor,
// and reaches the sign-in session, the tunnel, the API and the secret store only through the
// collaborators it is given.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/authentication_session.h"
#include "app/model/installation.h"
#include "app/model/published.h"
#include "app/model/tunnel_managing.h"
#include "app/model/uuid.h"
#include "app/platform/url_opener.h"
#include "core/api_client.h"
#include "core/api_records.h"
#include "core/async/executor.h"
#include "core/async/task.h"
#include "core/async/task_handle.h"
#include "core/connection.h"
#include "core/http_transport.h"
#include "core/secret_store.h"
#include "core/types.h"

namespace vz {

class LoginItemController;

/// Every member is used on the main executor only (the executor given to `make`); the actions
/// return at once and do their work in tasks on it. Fields are public so that the window's
/// bridge and the flows built on the model read and write them directly; only the model's own
/// flows should assign them.
///
/// Tasks: at most three run at a time (`work`, `monitor`, `sessionKeepAlive`). The work and
/// monitor tasks hold the model strongly, the keep-alive weakly; destroying the model cancels
/// nothing. Results of a task whose `epoch` was replaced meanwhile fall away.
class AppModel : public std::enable_shared_from_this<AppModel> {
 public:
  /// What the window shows. The raw value (the case name) is the phase text's localization key.
  enum class Phase {
    signedOut,
    signingIn,
    loading,
    disconnected,
    connecting,
    connected,
    reconnecting,
    blocked,
    signingOut,
  };
  static std::string_view rawValue(Phase phase);
  /// Exact, case-sensitive match of a case name; none for any other text.
  static std::optional<Phase> phaseFromRawValue(std::string_view raw);

  /// An operation handed to `perform`: asynchronous, no result, may throw anything.
  using OperationBody = std::function<Task<>()>;

  /// The period of the session keep-alive unless one is given: 300 s.
  static constexpr std::uint64_t kDefaultSessionKeepAliveNanoseconds = 300'000'000'000;
  /// The secret-store service of the application's items (its bundle identifier).
  static constexpr const char* kBundleIdentifier = "zez.uviduvureda.zivud";

  /// What the model is built on. `tunnel`, `auth`, `transport` and `executor` are required:
  /// the application's default collaborators (tunnel controller, routed transport, sign-in
  /// session) are wired by the application, which passes them in. Without `store` the model
  /// uses a keychain whose service is the bundle identifier. `loginItem` (the window binds to
  /// it) and `urlOpener` (account pages, the end-session page) may be absent; then nothing is
  /// bound or opened.
  struct Collaborators {
    std::shared_ptr<TunnelManaging> tunnel = nullptr;
    std::shared_ptr<AuthenticationSession> auth = nullptr;
    std::shared_ptr<HTTPTransport> transport = nullptr;
    std::shared_ptr<SecretStore> store = nullptr;
    std::uint64_t sessionKeepAliveNanoseconds = kDefaultSessionKeepAliveNanoseconds;
    Executor* executor = nullptr;
    std::shared_ptr<LoginItemController> loginItem = nullptr;
    std::shared_ptr<URLOpener> urlOpener = nullptr;
  };

  /// Builds the model. Reads the saved language ("language" in the standard user defaults),
  /// the preferred languages and the process arguments; starts no task and sends nothing.
  /// Throws std::invalid_argument when a required collaborator is missing.
  static std::shared_ptr<AppModel> make(Collaborators collaborators);

  // ---- Published fields (declaration order is notification-independent) ----

  /// Sent before any published field below takes a value.
  ChangeSignal objectWillChange;
  /// The executor every task of the model runs on, and whose clocks the model reads.
  Executor& executor;

  Published<Phase> phase;
  Published<std::optional<Customer>> customer;
  Published<std::optional<Access>> access;
  Published<std::optional<Subscription>> subscription;
  Published<std::vector<Location>> locations;
  /// Id of the chosen location; empty when none.
  Published<std::string> selectedLocation;
  /// Localization key of the error the window shows; none when no error is shown.
  Published<std::optional<std::string>> errorKey;
  /// The server's request id of the last failed API call.
  Published<std::optional<std::string>> supportID;
  /// An operation started by `perform` is running.
  Published<bool> busy;
  Published<std::uint64_t> received;
  Published<std::uint64_t> sent;
  /// The UI language code. Every assignment outside preview mode also stores the value under
  /// "language" in the standard user defaults (after the subscribers are told).
  Published<std::string> language;

  /// The stream of `phase`: the current value at once, then every assigned one.
  Cancellable phaseChanges(std::function<void(const Phase&)> callback) {
    return phase.values(std::move(callback));
  }
  /// The stream of `language`: the current value at once, then every assigned one.
  Cancellable languageChanges(std::function<void(const std::string&)> callback) {
    return language.values(std::move(callback));
  }

  // ---- Constants ----

  /// The process was started with "--preview" among its arguments (exact match).
  const bool preview;
  const std::shared_ptr<LoginItemController> loginItem;
  const std::shared_ptr<TunnelManaging> tunnel;
  const std::shared_ptr<AuthenticationSession> auth;
  /// The one transport of the API client (and of the sign-in session).
  const std::shared_ptr<HTTPTransport> transport;
  /// Shared so that a loop holding the model weakly can keep it through a request; it keeps
  /// the transport alive as long as it lives.
  const std::shared_ptr<APIClient> api;
  const std::shared_ptr<SecretStore> store;
  const std::uint64_t sessionKeepAliveNanoseconds;
  const std::shared_ptr<URLOpener> urlOpener;

  // ---- State (main executor only) ----

  /// In-memory copy of the account's installation record.
  std::optional<Installation> installation;
  /// The server connection the tunnel currently uses.
  std::optional<Connection> connection;
  /// Secret-store account of the installation record: "installation:" + API base URL + ":" +
  /// subject.
  std::optional<std::string> accountKey;
  /// The current operation of `perform`; empty when none was started.
  TaskHandle<> work;
  /// The connection monitor task.
  TaskHandle<> monitor;
  /// The session keep-alive task.
  TaskHandle<> sessionKeepAlive;
  /// Generation stamp of the running tasks; replaced by disconnect, sign-out and quit.
  UUID epoch;
  /// Seconds of uptime at the last lease renewal; minus infinity when none since the last
  /// connect or switch.
  double lastRenewUptime;
  /// Recoveries since the last fresh handshake.
  int recoveryCount = 0;
  /// When the current connection was put into the tunnel (the model's creation at first).
  Date startedAt;

  // ---- Language ----

  /// The text for `key` in the chosen language's table (English when `language` is not a
  /// supported code); `key` itself when the table or the entry is missing. Never fails.
  std::string localizedText(const std::string& key) const;

  // ---- Actions (synchronous; they start tasks) ----

  /// Start-up: the preview fixtures in preview mode, else `bootstrap` through `perform`.
  void start();
  /// Password sign-in; `totp` empty means no one-time code.
  void signIn(std::string username, std::string password, std::string totp, bool remember);
  void signInWithBrowser(bool remember);
  void cancelSignIn();
  /// Forces a token refresh and reloads the account.
  void refreshAccount();
  void connect();
  /// Moves the running connection to `selectedLocation`.
  void switchLocation();
  /// Ignored while a sign-out or quit runs (the phase is `signingOut`).
  void disconnect();
  void signOut();
  /// Stops the tunnel and releases the server connection (or signs out fully when no login
  /// is remembered); awaited before the process quits. Never fails.
  Task<> prepareForQuit();
  /// Opens the subscription page (true) or the profile page (false) in the browser.
  void openAccountPage(bool subscriptionPage);
  /// Deletes the installation record after the service stopped accepting the device.
  void forgetDevice();

  // ---- Task discipline ----

  /// Runs `operation` as the model's work task unless `busy` is set (then it is dropped
  /// silently). Sets `busy`, clears `errorKey` and `supportID`, and settles the phase after a
  /// failure (see `runOperation`).
  void perform(OperationBody operation);
  /// Cancels the running monitor, then starts `monitorConnection` with the current epoch.
  void startMonitor();
  /// Cancels the running keep-alive, then starts `runSessionKeepAlive` with the current epoch.
  void startSessionKeepAlive();

  /// The body of the work task. A success clears `busy` (same epoch only). A failure of a
  /// cancelled task is dropped (`busy` cleared when the epoch is unchanged); one under a
  /// replaced epoch is dropped with nothing changed. Otherwise the error is presented, and the
  /// phase becomes `blocked` after blocking the tunnel when it is active, else `disconnected`
  /// with a customer loaded and `signedOut` without; then `busy` is cleared (same epoch only).
  static Task<> runOperation(OperationBody operation, std::shared_ptr<AppModel> model, UUID epoch);

  /// The session keep-alive loop; holds the model weakly and ends once it is gone, once the
  /// epoch differs from `epoch`, on cancellation, or after a failure that ends the session.
  static Task<> runSessionKeepAlive(std::weak_ptr<AppModel> model, UUID epoch);

  /// The connection monitor loop: every 2 s the tunnel's health, the traffic counters and the
  /// phase; renews the lease before it ends and recovers a tunnel that blocks traffic. Ends on
  /// cancellation, a replaced epoch, no connection, or a fatal failure (traffic then stays
  /// blocked and the phase is `blocked`); health requests that have failed for more than 60 s
  /// in a row end it like a tunnel without a fresh handshake. Never fails.
  static Task<> monitorConnection(std::shared_ptr<AppModel> model, UUID epoch);

  // ---- Errors ----

  /// Turns an error into `errorKey` and, for API failures, `supportID`. Never fails and never
  /// changes the phase.
  void presentError(const std::exception_ptr& error);
  void presentError(const std::exception& error);

  // ---- Installation record and device ----

  /// Writes `installation` under `accountKey`. Throws `CancellationError` when the running task
  /// is cancelled, `signInRequired` without record or account key, the encoder's error, or
  /// the store's `keychainFailure`. Never changes the record in memory.
  void persistInstallation();
  /// Returns the id of a usable registered device, registering this computer first when no
  /// registration was confirmed yet.
  Task<std::string> ensureDevice();

  // ---- Start-up and account ----

  /// Start-up: reload the tunnel, restore the session, then load the account (resuming a
  /// recorded connection that is still in the tunnel) or show the signed-out screen.
  Task<> bootstrap();
  /// Reads customer, access, locations and subscription, publishes them, reads the account's
  /// installation record and settles `selectedLocation`. Does not change the phase.
  Task<> loadAccount();

  // ---- Connection flows ----

  /// Prepares the tunnel, makes sure the device is registered, releases a recorded attempt,
  /// records a new one, submits it and starts the tunnel and the monitor. The phase stays as
  /// it is (the monitor reports `connected`).
  Task<> performConnect(Location location);
  /// Sends (or resumes) the recorded attempt, waits for its operation and returns the checked
  /// connection. Every id the server names is in the secret store before the next request;
  /// the attempt stays recorded.
  Task<Connection> submitAttempt(std::string deviceID);
  /// Brings the server back to a state where this device holds no connection: finishes the
  /// recorded attempt's request with its first key, deletes its connection under a key of its
  /// own and waits for that, then removes the attempt. Each step is stored before the next
  /// request, so a failed or cancelled release resumes where it stopped. Returns at once when
  /// nothing is recorded. A connection the service no longer knows counts as released; a
  /// replayed request the service refuses for good (a client error other than 401, 408 and 429)
  /// or an operation it has forgotten ends its step instead of failing every later release.
  Task<> releaseServerConnection();
  /// Renews the watched connection's lease, or acquires a new connection at its location when
  /// the lease has ended, and hands the result to the tunnel. At most three recoveries run
  /// between two fresh handshakes (the fourth fails with `noHandshake`).
  Task<> recoverConnection(Connection watched);
  Task<> performSwitchLocation(Connection current);
  Task<> performDisconnect();
  /// Never fails; presents its own errors.
  Task<> performSignOut();
  Task<> performForgetDevice();

  // ---- Clocks (the executor of the running task, else the model's) ----

  Date now() const;
  /// The current uptime in seconds.
  double uptimeSeconds() const;

  /// Only for `make`.
  struct ConstructionKey {
   private:
    ConstructionKey() = default;
    friend class AppModel;
  };
  AppModel(ConstructionKey, Collaborators collaborators);
  ~AppModel();

 private:
  Task<> signInOperation(std::string username, std::string password, std::string totp,
                         bool remember);
  Task<> browserSignInOperation(bool remember);
  Task<> refreshAccountOperation();
  Task<> finishSignIn();
  void applyPreviewFixtures();

  /// Sends the request that creates or switches the attempt's connection, under its key.
  Task<Operation> sendAttemptRequest(Attempt attempt, std::string deviceID);
  /// Reads the operation and, while it is pending, waits for it; a failed wait whose operation
  /// then reads FAILED yields that record. None when the service no longer knows the operation
  /// (a read answered 404).
  Task<std::optional<Operation>> settledOperation(std::string operationID);
  /// Replaces the recorded attempt (when an installation is present) and persists.
  void recordAttempt(std::optional<Attempt> attempt);
  /// Renews the lease of `watched` and returns the checked, renewed connection.
  Task<Connection> renewedLease(Connection watched);
  /// One pass of the monitor over the connection `watched`, given the tunnel's health reply.
  Task<> monitorPass(Connection watched, TunnelHealth health);
};

}  // namespace vz
