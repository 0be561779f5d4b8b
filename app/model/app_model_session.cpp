// The sign-in actions, the session keep-alive and error presentation of AppModel.
#include <chrono>
#include <utility>

#include "app/model/app_model.h"
#include "core/api_client.h"
#include "core/async/sleep.h"
#include "core/async/task_context.h"
#include "core/client_error.h"
#include "core/http_failure.h"

namespace vz {

namespace {

// Errors after which the session cannot go on: an expired or revoked sign-in.
bool endsSession(const std::exception_ptr& error) {
  // Rethrowing the stored exception lets the catch clauses below sort it by type.
  try {
    std::rethrow_exception(error);
  } catch (const HTTPFailure& failure) {
    // Setting bit 1 maps 401 to 403 (401 | 2 = 403) and leaves 403 as it is; every other status
    // gives a different value, so only these two end the session.
    return (failure.status | 2) == 403;  // 401 or 403
  } catch (const ClientError& clientError) {
    return clientError.errorCase() == ClientError::signInRequired ||
           clientError.errorCase() == ClientError::invalidIdentity;
  } catch (...) {
    // Anything else, a network failure included, leaves the session running; the keep-alive only
    // shows it.
    return false;
  }
}

}  // namespace

// Recovers the concrete exception and passes it to the reference overload; an exception not
// derived from std::exception shows networkError.
void AppModel::presentError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    presentError(e);
  } catch (...) {
    errorKey = std::string("networkError");
  }
}

void AppModel::presentError(const std::exception& error) {
  // A failed token refresh shows the error it carries, not the wrapper.
  if (const auto* tokenFailure = dynamic_cast<const AccessTokenFailure*>(&error)) {
    presentError(tokenFailure->cause());  // what a failed refresh of the session shows
    return;
  }
  if (const auto* failure = dynamic_cast<const HTTPFailure*>(&error)) {
    // Set or cleared on every HTTP failure, so a request id from an earlier failure is never shown
    // with a later one.
    supportID = failure->problem ? failure->problem->requestId : std::nullopt;
    std::string key = "requestFailed";
    if (failure->problem && failure->problem->code) key = *failure->problem->code;
    // A 401 always shows signInRequired whatever code the server sent; for other statuses a server
    // code survives only when localizedText maps it to something other than itself, so an
    // untranslated code such as "quotaExceeded" falls back to requestFailed.
    if (failure->status == 401) {
      key = "signInRequired";
    } else if (localizedText(key) == key) {
      key = "requestFailed";  // a server code without a translation
    }
    errorKey = key;
    return;
  }
  if (const auto* clientError = dynamic_cast<const ClientError*>(&error)) {
    // Each client error case is shown under its own raw value as the key.
    errorKey = std::string(clientError->rawValue());
    return;
  }
  errorKey = std::string("networkError");
}

void AppModel::signIn(std::string username, std::string password, std::string totp, bool remember) {
  // The busy check comes before preview, so a preview that is busy ignores the call too; a preview
  // sign-in just starts from fixtures.
  if (busy.get()) return;
  if (preview) {
    start();
    return;
  }
  phase = Phase::signingIn;
  // The credentials are moved into the closure, so they live as long as the work that perform
  // runs.
  perform([this, username = std::move(username), password = std::move(password),
           totp = std::move(totp),
           remember] { return signInOperation(username, password, totp, remember); });
}

void AppModel::signInWithBrowser(bool remember) {
  if (busy.get() || preview) return;
  phase = Phase::signingIn;
  perform([this, remember] { return browserSignInOperation(remember); });
}

// Cancels the browser flow and the running work, then clears busy and the phase at once instead of
// waiting for that work to unwind.
void AppModel::cancelSignIn() {
  auth->cancelBrowserSignIn();
  if (work) work.cancel();
  busy = false;
  phase = Phase::signedOut;
}

void AppModel::refreshAccount() {
  if (preview) return;
  perform([this] { return refreshAccountOperation(); });
}

Task<> AppModel::signInOperation(std::string username, std::string password, std::string totp,
                                 bool remember) {
  co_await auth->signIn(std::move(username), std::move(password), std::move(totp), remember);
  co_await finishSignIn();
}

Task<> AppModel::browserSignInOperation(bool remember) {
  co_await auth->registerWithBrowser(remember);
  co_await finishSignIn();
}

Task<> AppModel::finishSignIn() {
  // A sign-in the server completed after the user cancelled loads no account.
  checkCancellation();
  co_await loadAccount();
  // The phase leaves signingIn only after the account has loaded, and the keep-alive starts after
  // that.
  phase = Phase::disconnected;
  startSessionKeepAlive();
}

Task<> AppModel::refreshAccountOperation() {
  (void)co_await auth->accessToken(true);
  co_await loadAccount();
}

Task<> AppModel::runSessionKeepAlive(std::weak_ptr<AppModel> weakModel, UUID epoch) {
  // The model is locked only between awaits, so the loop never keeps a discarded model alive;
  // the collaborators it awaits are held by their own shared pointers meanwhile.
  while (true) {
    // The period is read again on each round, so a change to sessionKeepAliveNanoseconds applies
    // from the next sleep.
    std::uint64_t period = 0;
    {
      if (isCancelled()) co_return;
      const auto model = weakModel.lock();
      if (!model) co_return;
      period = model->sessionKeepAliveNanoseconds;
    }
    bool interrupted = false;
    try {
      co_await sleep(std::chrono::nanoseconds(period));
    } catch (const CancellationError&) {
      interrupted = true;
    }
    // A cancelled sleep ends the loop for good, unlike the monitor's pause.
    if (interrupted) co_return;

    std::shared_ptr<AuthenticationSession> auth;
    std::shared_ptr<APIClient> api;
    std::shared_ptr<TunnelManaging> tunnel;
    {
      const auto model = weakModel.lock();
      // A loop started under another epoch stops as soon as the model's epoch differs.
      if (!model || model->epoch != epoch) co_return;
      auth = model->auth;
      api = model->api;
      tunnel = model->tunnel;
    }

    std::exception_ptr failure;
    try {
      (void)co_await auth->accessToken(true);
      const auto access = co_await api->request<Access>("/api/v1/me/access", "GET", std::nullopt,
                                                        std::nullopt, true);
      checkCancellation();
      bool denied = false;
      {
        const auto model = weakModel.lock();
        if (!model || model->epoch != epoch) co_return;
        model->access = access;
        // Access is blocked only while the tunnel is active; the monitor is cancelled before the
        // block so that it cannot set the phase meanwhile.
        denied = !access.allowed && tunnel->isActive();
        if (denied && model->monitor) model->monitor.cancel();
      }
      if (denied) {
        co_await tunnel->block();
        const auto model = weakModel.lock();
        if (!model) co_return;
        model->phase = Phase::blocked;
        model->presentError(ClientError(ClientError::accessDenied));
      }

      std::optional<Subscription> subscription;
      try {
        subscription = co_await api->request<Subscription>("/api/v1/billing/subscription", "GET",
                                                           std::nullopt, std::nullopt, true);
      } catch (...) {
        subscription = std::nullopt;  // a failing subscription request is never an error
      }
      checkCancellation();
      const auto model = weakModel.lock();
      if (!model || model->epoch != epoch) co_return;
      model->subscription = std::move(subscription);
    } catch (...) {
      failure = std::current_exception();
    }
    // A round that succeeds just sleeps again.
    if (!failure) continue;

    bool fatal = false;
    {
      const auto model = weakModel.lock();
      if (isCancelled() || !model || model->epoch != epoch) co_return;
      // Errors that don't end the session are shown and the loop keeps going; one that does
      // cancels the monitor, blocks an active tunnel and ends the loop.
      fatal = endsSession(failure);
      if (!fatal) {
        model->presentError(failure);
        continue;
      }
      if (model->monitor) model->monitor.cancel();
    }
    // Read before the block: the phase becomes blocked only if a tunnel was active, and otherwise
    // stays as it is.
    const bool blocking = tunnel->isActive();
    if (blocking) co_await tunnel->block();
    const auto model = weakModel.lock();
    if (!model) co_return;
    if (blocking) model->phase = Phase::blocked;
    model->presentError(failure);
    co_return;
  }
}

}  // namespace vz
