// The remaining user actions of AppModel: switch location, disconnect, sign-out, quit, the
// account pages and forgetting the device.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/model/app_model.h"
#include "core/async/task_context.h"
#include "core/client_error.h"
#include "core/environment.h"

namespace vz {

namespace {

// `base` with `component` appended as a path component (the website address has no query).
std::optional<URL> appendingPathComponent(const URL& base, const std::string& component) {
  std::string text = base.absoluteString();
  if (text.empty() || text.back() != '/') text += '/';
  return URL::parse(text + component);
}

std::exception_ptr cleanupPending() {
  return std::make_exception_ptr(ClientError(ClientError::cleanupPending));
}

}  // namespace

void AppModel::switchLocation() {
  if (!connection) return;
  if (*selectedLocation == connection->locationId) return;
  if (busy.get()) return;
  bool usable = false;
  for (const auto& location : *locations) {
    if (location.id == *selectedLocation && location.allowed && location.available) {
      usable = true;
      break;
    }
  }
  if (!usable) return;

  if (monitor) monitor.cancel();
  phase = Phase::reconnecting;
  perform([this, current = *connection] { return performSwitchLocation(current); });
}

Task<> AppModel::performSwitchLocation(Connection current) {
  // Traffic stays blocked while the server moves the connection.
  co_await tunnel->block();
  // A recorded attempt for another connection (a recovery's connect cut short by this switch)
  // may hold a lease: it is released before the switch records its own.
  if (installation && installation->attempt && installation->attempt->connectionID != current.id) {
    co_await releaseServerConnection();
  }
  if (installation) {
    installation->attempt =
        Attempt{"switch", UUID::random().uuidString(), *selectedLocation, current.id};
  }
  persistInstallation();

  const Connection moved = co_await submitAttempt(current.deviceId);
  if (!installation) throw ClientError(ClientError::invalidConfiguration);
  co_await tunnel->replace(moved, installation->privateKey);
  checkCancellation();

  connection = moved;
  startedAt = now();
  lastRenewUptime = -std::numeric_limits<double>::infinity();
  startMonitor();
}

void AppModel::disconnect() {
  // A running sign-out or quit stops the tunnel and releases the connection itself, and must
  // end signed out.
  if (*phase == Phase::signingOut) return;
  if (preview) {
    phase = Phase::disconnected;
    return;
  }
  // Whatever runs is abandoned; its late results fall away with the old epoch.
  if (work) work.cancel();
  if (monitor) monitor.cancel();
  epoch = UUID::random();
  startSessionKeepAlive();
  busy = false;
  perform([this] { return performDisconnect(); });
}

Task<> AppModel::performDisconnect() {
  co_await tunnel->stop();
  connection = std::nullopt;
  phase = Phase::disconnected;
  co_await releaseServerConnection();
}

void AppModel::signOut() {
  if (*phase == Phase::signingOut) return;
  if (work) work.cancel();
  if (monitor) monitor.cancel();
  if (sessionKeepAlive) sessionKeepAlive.cancel();
  epoch = UUID::random();
  busy = false;
  phase = Phase::signingOut;
  perform([this] { return performSignOut(); });
}

Task<> AppModel::performSignOut() {
  if (sessionKeepAlive) sessionKeepAlive.cancel();
  if (preview) {
    customer = std::nullopt;
    phase = Phase::signedOut;
    co_return;
  }
  if (monitor) monitor.cancel();
  // Read before the session is reset, which forgets it.
  const std::optional<URL> endSession = auth->endSessionURL();

  // Sign-out always completes locally; at most one error is shown at the end.
  std::exception_ptr pending;
  try {
    co_await tunnel->stop();
  } catch (...) {
    pending = std::current_exception();
  }

  bool released = true;
  try {
    co_await releaseServerConnection();
  } catch (...) {
    released = false;
  }
  if (!released && !pending) pending = cleanupPending();

  std::optional<std::vector<AuthSession>> sessions;
  try {
    sessions = co_await api->request<std::vector<AuthSession>>("/api/v1/me/auth-sessions", "GET",
                                                               std::nullopt, std::nullopt, true);
  } catch (...) {
    sessions = std::nullopt;
  }
  if (!sessions && !pending) pending = cleanupPending();
  if (sessions) {
    std::optional<std::string> current;
    for (const auto& session : *sessions) {
      if (session.current) {
        current = session.id;
        break;
      }
    }
    bool revoked = true;
    if (current) {
      try {
        (void)co_await api->data("/api/v1/me/auth-sessions/" + *current, "DELETE", std::nullopt,
                                 std::nullopt, true);
      } catch (...) {
        revoked = false;
      }
    }
    if (!revoked && !pending) pending = cleanupPending();
  }

  try {
    auth->resetSession();
  } catch (...) {
    pending = std::current_exception();
  }
  if (endSession && urlOpener) (void)urlOpener->open(*endSession);

  // The installation item stays in the secret store: the next sign-in to this account finds
  // the device and any recorded attempt again.
  installation = std::nullopt;
  accountKey = std::nullopt;
  connection = std::nullopt;
  customer = std::nullopt;
  access = std::nullopt;
  subscription = std::nullopt;
  locations = std::vector<Location>{};
  phase = Phase::signedOut;
  if (pending) presentError(pending);
}

Task<> AppModel::prepareForQuit() {
  busy = true;
  phase = Phase::signingOut;
  if (work) work.cancel();
  if (monitor) monitor.cancel();
  if (sessionKeepAlive) sessionKeepAlive.cancel();
  epoch = UUID::random();

  // The preview never touches the tunnel: it only signs out locally.
  if (auth->remembersLogin() && !preview) {
    std::exception_ptr stopFailure;
    try {
      co_await tunnel->stop();
    } catch (...) {
      stopFailure = std::current_exception();
    }
    if (stopFailure) presentError(stopFailure);
    bool released = true;
    try {
      co_await releaseServerConnection();
    } catch (...) {
      released = false;
    }
    if (!released) presentError(cleanupPending());
    connection = std::nullopt;
    busy = false;
    co_return;
  }
  co_await performSignOut();
  busy = false;
}

void AppModel::openAccountPage(bool subscriptionPage) {
  if (preview) return;
  if (tunnel->isActive()) {
    // The pages are not opened while traffic runs through the tunnel.
    errorKey = std::string("disconnectBeforeAccount");
    return;
  }
  const auto page = appendingPathComponent(Environment::websiteURL(),
                                           subscriptionPage ? "app/subscription" : "app/profile");
  if (page && urlOpener) (void)urlOpener->open(*page);
}

void AppModel::forgetDevice() {
  if (busy.get()) return;
  if (tunnel->isActive()) return;
  const auto& key = errorKey.get();
  if (key != "deviceUnavailable" && key != "DEVICE_REVOKED") return;
  perform([this] { return performForgetDevice(); });
}

Task<> AppModel::performForgetDevice() {
  if (accountKey) store->remove(*accountKey);
  installation = std::nullopt;
  errorKey = std::nullopt;
  co_return;
}

}  // namespace vz
