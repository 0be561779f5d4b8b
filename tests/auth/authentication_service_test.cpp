// The session against the simulated service over real HTTPS, with the remembered session in
// a real Secret Service (run under tests/support/with_secret_service.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/auth/authentication.h"
#include "core/client_error.h"
#include "core/json.h"
#include "core/keychain.h"
#include "tests/auth/sim_fixture.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

// An unset variable gives an empty string, which makes `SetUp` skip the test.
std::string secretServiceMode() {
  const char* mode = std::getenv("VZ_SECRET_SERVICE");
  return mode ? mode : "";
}

class AuthenticationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a private store is used, because the test writes to and deletes the "credentials" item.
    if (secretServiceMode() != "private") {
      GTEST_SKIP() << "needs a private Secret Service: run under with_secret_service.sh";
    }
    // Any item left over from an earlier run is removed, so each test starts with nothing stored.
    keychain->remove("credentials");
  }

  void TearDown() override {
    if (auth) auth->resetSession();
  }

  template <class T>
  T block(Task<T> task) {
    // Runs the task on `loop` until it finishes and returns its value or rethrows its failure.
    return runBlocking(loop, std::move(task));
  }

  // The error case of a task that must fail with a ClientError.
  std::string errorCase(Task<> task) {
    try {
      block(std::move(task));
    } catch (const ClientError& e) {
      return std::string(e.rawValue());
    }
    return "success";
  }

  // Decodes the stored item directly, independent of the session, so tests see what was actually
  // written.
  std::optional<Credentials> storedCredentials() {
    const auto item = keychain->read("credentials");
    if (!item) return std::nullopt;
    return JSON::makeDecoder().decode<Credentials>(*item);
  }

  // Each test gets a simulated service named after it.
  testing::SimFixture sim{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  EventLoop loop;
  std::shared_ptr<DirectTransport> transport = sim.makeTransport();
  // The same store is shared by every Authentication the test creates. This is how a new session
  // can restore what an earlier one saved.
  std::shared_ptr<SecretStore> keychain = std::make_shared<Keychain>("vz-auth-service-test");
  std::shared_ptr<Authentication> auth = Authentication::make(*transport, keychain);
};

TEST_F(AuthenticationServiceTest, PasswordSignInWithAndWithoutOneTimeCode) {
  // Surrounding blanks are dropped and the account is matched without regard to case. The saved
  // login keeps the case as typed.
  block(auth->signIn("  Active@Example.test ", "demo-active", "", true));
  EXPECT_EQ(auth->subject(), sim.accountID("active@example.test"));
  ASSERT_TRUE(storedCredentials().has_value());
  EXPECT_EQ(storedCredentials()->savedLogin->username, "Active@Example.test");
  EXPECT_EQ(storedCredentials()->browserSession, false);
  EXPECT_FALSE(auth->endSessionURL().has_value());

  EXPECT_EQ(errorCase(auth->signIn("totp@example.test", "demo-totp", "", false)),
            "invalidCredentials");
  EXPECT_FALSE(storedCredentials().has_value()) << "the failed sign-in's reset deleted the item";
  // Passing a one-time code lets the sign-in succeed. `remember` is false, so nothing is stored.
  block(auth->signIn("totp@example.test", "demo-totp", "123456", false));
  EXPECT_EQ(auth->subject(), sim.accountID("totp@example.test"));
  EXPECT_FALSE(storedCredentials().has_value());
}

TEST_F(AuthenticationServiceTest, RefusedSignInsMapToTheirCases) {
  EXPECT_EQ(errorCase(auth->signIn("setup@example.test", "demo-setup", "", true)),
            "accountSetupRequired");
  EXPECT_EQ(errorCase(auth->signIn("active@example.test", "wrong", "", true)),
            "invalidCredentials");
  {
    // The fault flags sit in the simulated service's state, which is changed only under its mutex.
    std::lock_guard lock(sim.sim().state().mutex);
    sim.sim().state().faults.rateLimitedLogins = 1;
  }
  EXPECT_EQ(errorCase(auth->signIn("active@example.test", "demo-active", "", true)),
            "loginRateLimited");
  {
    std::lock_guard lock(sim.sim().state().mutex);
    sim.sim().state().faults.passwordGrantDisabled = true;
  }
  EXPECT_EQ(errorCase(auth->signIn("active@example.test", "demo-active", "", true)),
            "nativeLoginUnavailable");
}

TEST_F(AuthenticationServiceTest, RefreshRotatesTheRefreshTokenAndRewritesTheItem) {
  block(auth->signIn("active@example.test", "demo-active", "", true));
  const Credentials first = *auth->credentials();
  // Passing true forces a refresh even though the current token has not expired. The refresh gives
  // a new access token and a new refresh token, while the subject and session ID stay the same.
  const std::string token = block(auth->accessToken(true));
  EXPECT_NE(token, first.accessToken);
  const Credentials second = *auth->credentials();
  EXPECT_NE(second.refreshToken, first.refreshToken);
  EXPECT_EQ(second.subject, first.subject);
  EXPECT_EQ(second.sessionID, first.sessionID);
  EXPECT_EQ(storedCredentials()->refreshToken, second.refreshToken);
  // A fresh token is handed out without asking the server again.
  EXPECT_EQ(block(auth->accessToken(false)), token);
  {
    std::lock_guard lock(sim.sim().state().mutex);
    // The service has revoked the old refresh token, so only the stored new one can be used.
    EXPECT_TRUE(sim.sim().state().refreshTokens.at(first.refreshToken).revoked);
  }
}

TEST_F(AuthenticationServiceTest, NewSessionRestoresFromTheKeychain) {
  block(auth->signIn("active@example.test", "demo-active", "", true));
  const std::string subject = *auth->subject();

  // A second session built on the same store restores without signing in again.
  auto restored = Authentication::make(*transport, keychain);
  EXPECT_TRUE(block(restored->restore()));
  EXPECT_EQ(restored->subject(), subject);
  EXPECT_TRUE(restored->remembersLogin());

  // Revoked refresh tokens: the saved login signs in again.
  {
    std::lock_guard lock(sim.sim().state().mutex);
    // Once every refresh token is revoked, restoring can only succeed by signing in again with the
    // saved login. It then stores the new refresh token.
    for (auto& [token, record] : sim.sim().state().refreshTokens) record.revoked = true;
  }
  auto again = Authentication::make(*transport, keychain);
  EXPECT_TRUE(block(again->restore()));
  EXPECT_EQ(again->subject(), subject);
  EXPECT_EQ(storedCredentials()->refreshToken, again->credentials()->refreshToken);
  again->resetSession();
  EXPECT_FALSE(storedCredentials().has_value());

  // After the reset deleted the item, a fresh session has nothing to restore, and `restore`
  // returns false.
  auto none = Authentication::make(*transport, keychain);
  EXPECT_FALSE(block(none->restore()));
  restored->resetSession();
}

TEST_F(AuthenticationServiceTest, RestoreWithoutSavedLoginAfterRevocationReturnsFalse) {
  block(auth->signIn("active@example.test", "demo-active", "", true));
  // The current credentials are stored again without a saved login, so that once the tokens are
  // revoked there is no fallback.
  Credentials withoutLogin = *auth->credentials();
  withoutLogin.savedLogin.reset();
  auth->storeCredentials(withoutLogin);
  {
    std::lock_guard lock(sim.sim().state().mutex);
    for (auto& [token, record] : sim.sim().state().refreshTokens) record.revoked = true;
  }
  auto restored = Authentication::make(*transport, keychain);
  // The restore fails, leaves the session empty, and deletes the stored item.
  EXPECT_FALSE(block(restored->restore()));
  EXPECT_FALSE(restored->credentials().has_value());
  EXPECT_FALSE(storedCredentials().has_value());
}

}  // namespace
}  // namespace vz
