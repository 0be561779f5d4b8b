#include "app/platform/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/mo_writer.h"
#include "tests/support/temporary_directory.h"

namespace vz {
namespace {

// Every key the window, the menu and error presentation look up, and the service's problem
// codes that have their own texts.
const char* const kKeys[] = {
    "previewNotice",
    "language",
    "tagline",
    "dismiss",
    "registerAgain",
    "supportID",
    "logOut",
    "welcomeTitle",
    "welcomeBody",
    "emailAddress",
    "password",
    "showPassword",
    "hidePassword",
    "saveCredentials",
    "signIn",
    "createAccount",
    "registrationBrowserHint",
    "cancel",
    "planUnavailable",
    "noActivePlan",
    "yourConnection",
    "chooseLocationHint",
    "verifyEmail",
    "verifyEmailBody",
    "choosePlan",
    "choosePlanBody",
    "openAccount",
    "checkAccess",
    "protectedBody",
    "blockedBody",
    "disconnectedBody",
    "connect",
    "disconnect",
    "locations",
    "switchLocation",
    "noLocations",
    "notInPlan",
    "unavailable",
    "available",
    "launchAtLogin",
    "approveLoginItem",
    "loginItemSettings",
    "showApp",
    "quit",
    "signedOut",
    "signingIn",
    "loading",
    "disconnected",
    "connecting",
    "connected",
    "reconnecting",
    "blocked",
    "signingOut",
    "networkError",
    "requestFailed",
    "signInRequired",
    "invalidCredentials",
    "nativeLoginUnavailable",
    "accountSetupRequired",
    "loginRateLimited",
    "installInApplications",
    "systemExtensionApprovalRequired",
    "systemExtensionRestartNeeded",
    "endpointResolutionFailed",
    "tunnelStartFailed",
    "tunnelStartTimedOut",
    "controlConnectionFailed",
    "invalidResponse",
    "invalidIdentity",
    "invalidConfiguration",
    "expiredLease",
    "accessDenied",
    "operationFailed",
    "operationTimedOut",
    "sessionChanged",
    "tunnelUnavailable",
    "keychainFailure",
    "noHandshake",
    "deviceUnavailable",
    "cleanupPending",
    "disconnectBeforeAccount",
    "DEVICE_REVOKED",
    "DEVICE_NOT_FOUND",
    "DEVICE_LIMIT_REACHED",
    "CONNECTION_LIMIT_REACHED",
    "ACCESS_DENIED",
    "NO_ACTIVE_SUBSCRIPTION",
    "LOCATION_NOT_FOUND",
    "LOCATION_NOT_ALLOWED",
    "LOCATION_UNAVAILABLE",
    "LEASE_EXPIRED",
};

TEST(BundleTest, BuiltTablesTranslateEveryKeyInEveryLanguage) {
  ScopedEnvironment resources("VUDEDAREZOR_RESOURCES", VZ_BUILD_RESOURCES);
  ASSERT_TRUE(Bundle::pathForResource("Info", "json"));
  for (const char* code : {"en", "de", "es"}) {
    const auto lproj = Bundle::pathForResource(code, "lproj");
    ASSERT_TRUE(lproj) << code;
    for (const char* key : kKeys) {
      EXPECT_NE(Bundle::localizedString(*lproj, key), key) << code << " lacks " << key;
    }
  }
  const auto de = *Bundle::pathForResource("de", "lproj");
  EXPECT_EQ(Bundle::localizedString(de, "connect"), "Verbinden");
  EXPECT_EQ(Bundle::localizedString(de, "INTERNAL_ERROR"), "INTERNAL_ERROR");
  EXPECT_EQ(Bundle::localizedString(de, "Frankfurt"), "Frankfurt");
  EXPECT_FALSE(Bundle::pathForResource("fr", "lproj"));
}

TEST(BundleTest, UnreadableTablesReadAsKeys) {
  TemporaryDirectory dir;
  const auto lproj = dir.path() / "de.lproj";
  EXPECT_EQ(Bundle::localizedString(lproj, "connect"), "connect");  // no folder
  writeTestFile(lproj / "Localizable.mo", "not a catalogue");
  EXPECT_EQ(Bundle::localizedString(lproj, "connect"), "connect");
  writeTestFile(lproj / "Localizable.mo", makeMOFile({{"connect", "Verbinden"}}, true));
  EXPECT_EQ(Bundle::localizedString(lproj, "connect"), "Verbinden");
  std::filesystem::remove(lproj / "Localizable.mo");
  std::filesystem::create_directory(lproj / "Localizable.mo");
  EXPECT_EQ(Bundle::localizedString(lproj, "connect"), "connect");
  std::filesystem::remove(lproj / "Localizable.mo");
  ASSERT_EQ(::mkfifo((lproj / "Localizable.mo").c_str(), 0600), 0);
  EXPECT_EQ(Bundle::localizedString(lproj, "connect"), "connect");  // and does not hang
}

TEST(BundleTest, FindsTheResourcesFolder) {
  TemporaryDirectory dir;
  const auto& root = dir.path();
  // Build tree: the build root holds CMakeCache.txt and resources/.
  writeTestFile(root / "build" / "CMakeCache.txt", "");
  std::filesystem::create_directories(root / "build" / "resources");
  std::filesystem::create_directories(root / "build" / "app" / "ui");
  // Installed: <prefix>/bin beside <prefix>/share/vudedarezor.
  std::filesystem::create_directories(root / "prefix" / "share" / "vudedarezor");
  std::filesystem::create_directories(root / "prefix" / "bin");

  {
    ScopedEnvironment unset("VUDEDAREZOR_RESOURCES", std::nullopt);
    EXPECT_EQ(Bundle::resourcesPath(root / "build" / "app" / "ui" / "vudedarezor"),
              root / "build" / "resources");
    EXPECT_EQ(Bundle::resourcesPath(root / "prefix" / "bin" / "vudedarezor"),
              root / "prefix" / "share" / "vudedarezor");
    EXPECT_EQ(Bundle::resourcesPath(root / "elsewhere" / "vudedarezor"), std::nullopt);
    EXPECT_EQ(Bundle::resourcesPath(""), std::nullopt);
  }
  {
    ScopedEnvironment set("VUDEDAREZOR_RESOURCES", (root / "prefix").string());
    EXPECT_EQ(Bundle::resourcesPath(root / "build" / "app" / "ui" / "vudedarezor"),
              root / "prefix");
    EXPECT_EQ(Bundle::pathForResource("share", ""), root / "prefix" / "share");
    EXPECT_FALSE(Bundle::pathForResource("..", ""));
    EXPECT_FALSE(Bundle::pathForResource("share/vudedarezor", ""));
  }
  {
    ScopedEnvironment missing("VUDEDAREZOR_RESOURCES", (root / "missing").string());
    EXPECT_EQ(Bundle::resourcesPath(root / "prefix" / "bin" / "vudedarezor"), std::nullopt);
  }
}

TEST(BundleTest, TheTestExecutableFindsTheBuildTreeResources) {
  ScopedEnvironment unset("VUDEDAREZOR_RESOURCES", std::nullopt);
  EXPECT_EQ(Bundle::resourcesPath(), std::filesystem::path(VZ_BUILD_RESOURCES));
}

}  // namespace
}  // namespace vz
