// A sign-in session on the identity server's password grant, the smallest session that lets the
// model talk to the simulated service.
#pragma once

#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/model/authentication_session.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "core/http_transport.h"
#include "core/jose.h"
#include "tests/support/fake_http_transport.h"

namespace vz::test {

// Signs in with the identity server's password grant and hands out the access token it got; the
// smallest session that lets the model talk to the API.
class PasswordGrantSession final : public AuthenticationSession {
 public:
  explicit PasswordGrantSession(std::shared_ptr<HTTPTransport> transport)
      : transport_(std::move(transport)) {}

  std::optional<std::string> subject() const override { return subject_; }
  bool remembersLogin() const override { return false; }
  Task<bool> restore() override { co_return false; }

  // The totp and remember arguments are ignored; username and password go form-encoded in a
  // password-grant POST to the issuer's token endpoint.
  Task<> signIn(std::string username, std::string password, std::string, bool) override {
    URLRequest request;
    request.url = URL::parse(Environment::identityIssuer() + "/protocol/openid-connect/token");
    request.method = "POST";
    request.headerFields["Content-Type"] = "application/x-www-form-urlencoded";
    const std::string form = "grant_type=password&client_id=" + Environment::clientID() +
                             "&username=" + formEncode(username) +
                             "&password=" + formEncode(password);
    request.body = Bytes(form.begin(), form.end());
    const auto reply = co_await transport_->send(std::move(request));
    // Any status other than 200 is reported as invalid credentials, whatever the server's reason.
    if (reply.status != 200) throw ClientError(ClientError::invalidCredentials);
    const auto tokens = nlohmann::json::parse(bodyText(reply.body));
    accessToken_ = tokens.at("access_token").get<std::string>();
    const auto idToken = tokens.at("id_token").get<std::string>();
    // The subject comes from the id token's middle segment: for "h.p.s", first is 1, the second
    // dot is at 3, so substr(2, 1) yields "p", which is base64url-decoded and read for its "sub"
    // claim.
    const auto first = idToken.find('.');
    const auto payload =
        JOSE::base64URLDecode(idToken.substr(first + 1, idToken.find('.', first + 1) - first - 1));
    subject_ = nlohmann::json::parse(bodyText(payload.value())).at("sub").get<std::string>();
  }

  Task<> registerWithBrowser(bool) override {
    // Always fails; the co_return below makes the body a coroutine.
    throw ClientError(ClientError::nativeLoginUnavailable);
    co_return;
  }

  Task<std::string> accessToken(bool) override {
    // Empty until a sign-in succeeds and again after resetSession; forceRefresh has no effect.
    if (accessToken_.empty()) throw ClientError(ClientError::signInRequired);
    co_return accessToken_;
  }

  void cancelBrowserSignIn() override {}
  void resetSession() override {
    accessToken_.clear();
    subject_.reset();
  }
  std::optional<URL> endSessionURL() const override { return std::nullopt; }

 private:
  // Keeps letters, digits and "-._~"; every other byte becomes %XX in uppercase hex, e.g. a space
  // (0x20) gives "%20" and "@" gives "%40".
  static std::string formEncode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    }
    return out;
  }

  std::shared_ptr<HTTPTransport> transport_;
  std::string accessToken_;
  std::optional<std::string> subject_;
};

}  // namespace vz::test
