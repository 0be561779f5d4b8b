#include "app/ui/preview_collaborators.h"

#include "core/client_error.h"
#include "core/direct_transport.h"

namespace vz::PreviewCollaborators {

namespace {

// Coroutines, so that the refusal comes when the call is awaited, as a real failure would.
Task<> refuse(ClientError::Case reason) {
  // The `co_return` is never reached; it exists only to make this function a coroutine.
  throw ClientError(reason);
  co_return;
}

template <class T>
Task<T> refuseWith(ClientError::Case reason) {
  throw ClientError(reason);
  // `T{}` is never evaluated, but it still requires `T` to be default-constructible.
  co_return T{};
}

class NoTunnel final : public TunnelManaging {
 public:
  bool isActive() const override { return false; }
  Task<> prepare() override { return refuse(ClientError::tunnelUnavailable); }
  // Reloading, stopping and blocking succeed quietly, so shutdown paths in preview mode raise no
  // errors even though starting the tunnel does.
  Task<> reload() override { co_return; }
  Task<> start(Connection, Bytes) override { return refuse(ClientError::tunnelUnavailable); }
  Task<> replace(Connection, Bytes) override { return refuse(ClientError::tunnelUnavailable); }
  Task<> stop() override { co_return; }
  Task<> block() override { co_return; }
  Task<TunnelHealth> health() override {
    return refuseWith<TunnelHealth>(ClientError::tunnelUnavailable);
  }
  Task<Bytes> message(ProviderMessage) override {
    return refuseWith<Bytes>(ClientError::tunnelUnavailable);
  }
};

class NoAuthentication final : public AuthenticationSession {
 public:
  std::optional<std::string> subject() const override { return std::nullopt; }
  bool remembersLogin() const override { return false; }
  // Restoring yields false rather than throwing, so startup treats preview as signed out instead
  // of as a failure.
  Task<bool> restore() override { co_return false; }
  Task<> signIn(std::string, std::string, std::string, bool) override {
    return refuse(ClientError::signInRequired);
  }
  Task<> registerWithBrowser(bool) override { return refuse(ClientError::signInRequired); }
  Task<std::string> accessToken(bool) override {
    return refuseWith<std::string>(ClientError::signInRequired);
  }
  void cancelBrowserSignIn() override {}
  void resetSession() override {}
  std::optional<URL> endSessionURL() const override { return std::nullopt; }
};

class NoTransport final : public HTTPTransport {
 public:
  Task<HTTPResponse> send(URLRequest) override {
    // The exception carries the network reason, so callers handle it the same way as an
    // unreachable server.
    throw TransportError(TransportError::Reason::network, "preview mode sends no requests");
    co_return HTTPResponse{};
  }
};

}  // namespace

// No state is shared, so two calls give unrelated objects.
std::shared_ptr<TunnelManaging> tunnel() { return std::make_shared<NoTunnel>(); }

std::shared_ptr<AuthenticationSession> authentication() {
  return std::make_shared<NoAuthentication>();
}

std::shared_ptr<HTTPTransport> transport() { return std::make_shared<NoTransport>(); }

}  // namespace vz::PreviewCollaborators
