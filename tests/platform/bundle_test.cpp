/*
 * Exercises Bundle, which finds the resources folder, resolves named resources inside it and
 * translates keys through each language folder's Localizable.mo catalogue. Answers are kept for a
 * process-wide check interval, so tests that rewrite files while they run wrap themselves in
 * LookEveryTime. ScopedEnvironment points the resources variable at the built resources or at a
 * temporary tree for one scope, and that decides what pathForResource sees. A key without a
 * translation comes back unchanged, and the tests rely on that fallback to tell a hit from a miss.
 */
#include "app/platform/bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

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

using namespace std::chrono_literals;

// The bundle looks at its files on every call while one lives, as tests that rewrite them need.
class LookEveryTime {
 public:
  LookEveryTime() { Bundle::setCheckInterval(0s); }
  // Restores one second, not the previous value, so after AnswersStandForTheCheckInterval sets an
  // hour its LookEveryTime leaves the interval at one second.
  ~LookEveryTime() { Bundle::setCheckInterval(1s); }
};

// Runs against the resources the build produced, so a key added to kKeys without a translation in
// every shipped language fails here.
TEST(BundleTest, BuiltTablesTranslateEveryKeyInEveryLanguage) {
  ScopedEnvironment resources("VUDEDAREZOR_RESOURCES", VZ_BUILD_RESOURCES);
  ASSERT_TRUE(Bundle::pathForResource("Info", "json"));
  for (const char* code : {"en", "de", "es"}) {
    const auto lproj = Bundle::pathForResource(code, "lproj");
    ASSERT_TRUE(lproj) << code;
    for (const char* key : kKeys) {
      // A miss returns the key itself, so inequality with the key shows that a translation is
      // present.
      EXPECT_NE(Bundle::localizedString(*lproj, key), key) << code << " lacks " << key;
    }
  }
  const auto de = *Bundle::pathForResource("de", "lproj");
  EXPECT_EQ(Bundle::localizedString(de, "connect"), "Verbinden");
  // Codes without their own text and location names fall through unchanged.
  EXPECT_EQ(Bundle::localizedString(de, "INTERNAL_ERROR"), "INTERNAL_ERROR");
  EXPECT_EQ(Bundle::localizedString(de, "Frankfurt"), "Frankfurt");
  // Only en, de and es are built, and a language without a folder yields an empty optional.
  EXPECT_FALSE(Bundle::pathForResource("fr", "lproj"));
}

// The tunnel's error also shows when the service is running and a request relayed through it to
// the server got no answer: no language may blame the computer's service alone.
TEST(BundleTest, TheTunnelErrorAlsoNamesTheServerBehindTheService) {
  ScopedEnvironment resources("VUDEDAREZOR_RESOURCES", VZ_BUILD_RESOURCES);
  const std::vector<std::pair<const char*, const char*>> serverByLanguage{
      {"en", "server"}, {"de", "Server"}, {"es", "servidor"}};
  for (const auto& [code, server] : serverByLanguage) {
    const auto lproj = Bundle::pathForResource(code, "lproj");
    ASSERT_TRUE(lproj) << code;
    // find is case-sensitive, so the German text must carry the capital S.
    const std::string text = Bundle::localizedString(*lproj, "tunnelUnavailable");
    EXPECT_NE(text.find(server), std::string::npos) << code << ": " << text;
  }
}

// Each broken state of the table path must read as the bare key without throwing or blocking. The
// valid catalogue in between shows that the path is read at all.
TEST(BundleTest, UnreadableTablesReadAsKeys) {
  LookEveryTime now;
  TemporaryDirectory dir;
  const auto lproj = dir.path() / "de.lproj";
  EXPECT_EQ(Bundle::localizedString(lproj, "connect"), "connect");  // no folder
  writeTestFile(lproj / "Localizable.mo", "not a catalogue");
  EXPECT_EQ(Bundle::localizedString(lproj, "connect"), "connect");
  // The second argument writes the catalogue in big-endian byte order, as the catalogue tests use
  // it.
  writeTestFile(lproj / "Localizable.mo", makeMOFile({{"connect", "Verbinden"}}, true));
  EXPECT_EQ(Bundle::localizedString(lproj, "connect"), "Verbinden");
  std::filesystem::remove(lproj / "Localizable.mo");
  // A folder under the table's name exists but cannot be read as a file.
  std::filesystem::create_directory(lproj / "Localizable.mo");
  EXPECT_EQ(Bundle::localizedString(lproj, "connect"), "connect");
  std::filesystem::remove(lproj / "Localizable.mo");
  // A FIFO with no writer blocks a plain open for reading until a writer appears. The expectation
  // that follows only returns if the lookup does not wait on it.
  ASSERT_EQ(::mkfifo((lproj / "Localizable.mo").c_str(), 0600), 0);
  EXPECT_EQ(Bundle::localizedString(lproj, "connect"), "connect");  // and does not hang
}

// The parsed table is kept while the file's identity, size and modification time stay; any of
// them changing brings the new contents in.
TEST(BundleTest, ATableIsReadAgainOnlyWhenTheFileChanged) {
  LookEveryTime now;
  TemporaryDirectory dir;
  const auto lproj = dir.path() / "de.lproj";
  const auto table = lproj / "Localizable.mo";
  const std::string first = makeMOFile({{"connect", "Verbinden"}});
  const std::string sameSize = makeMOFile({{"connect", "VERBINDEN"}});
  const std::string larger = makeMOFile({{"connect", "Jetzt verbinden"}});
  const std::string replacement = makeMOFile({{"connect", "Jetzt verbunden"}});
  // The paired sizes let each step change just one thing: the same-size rewrite keeps the size,
  // and the larger pair differs from the first contents in size only.
  ASSERT_EQ(first.size(), sameSize.size());
  ASSERT_EQ(larger.size(), replacement.size());

  // Sets access and modification time to whole seconds, so two writes can share a time however
  // fast the test runs.
  const auto setModified = [&](std::filesystem::path path, long seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* expected;
  };
  // Steps run in order and each starts from the file the previous one left. The second step still
  // expects the first contents, which shows the kept table is not compared by content.
  const Step steps[] = {
      {"first read",
       [&] {
         writeTestFile(table, first);
         setModified(table, 1000);
       },
       "Verbinden"},
      {"rewritten in place, same size and time: the kept table answers",
       [&] {
         writeTestFile(table, sameSize);
         setModified(table, 1000);
       },
       "Verbinden"},
      {"only the time changes", [&] { setModified(table, 2000); }, "VERBINDEN"},
      {"only the size changes",
       [&] {
         writeTestFile(table, larger);
         setModified(table, 2000);
       },
       "Jetzt verbinden"},
      {"replaced by another file of the same size and time",
       [&] {
         // next.mo and the table exist at the same moment, so the rename brings in a file of
         // another identity even though its size and time match.
         writeTestFile(dir.path() / "next.mo", replacement);
         setModified(dir.path() / "next.mo", 2000);
         std::filesystem::rename(dir.path() / "next.mo", table);
       },
       "Jetzt verbunden"},
      {"removed", [&] { std::filesystem::remove(table); }, "connect"},
      {"back again",
       [&] {
         writeTestFile(table, first);
         setModified(table, 1000);
       },
       "Verbinden"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(Bundle::localizedString(lproj, "connect"), step.expected);
    // The second lookup checks that what the first one loaded is what is then kept.
    EXPECT_EQ(Bundle::localizedString(lproj, "connect"), step.expected);
  }
}

// Within the check interval neither the folder nor the table is looked at again, so a lookup costs
// no system call; once it has passed, changes show.
TEST(BundleTest, AnswersStandForTheCheckInterval) {
  TemporaryDirectory dir;
  ScopedEnvironment resources("VUDEDAREZOR_RESOURCES", dir.path().string());
  writeTestFile(dir.path() / "de.lproj" / "Localizable.mo", makeMOFile({{"connect", "Verbinden"}}));
  // Set after the file is written and before the first lookup, so that lookup reads the file and
  // everything within the hour after it is answered from what it kept.
  Bundle::setCheckInterval(1h);
  const auto lookUp = [] {
    const auto lproj = Bundle::pathForResource("de", "lproj");
    return lproj ? Bundle::localizedString(*lproj, "connect") : "connect";
  };
  EXPECT_EQ(lookUp(), "Verbinden");
  writeTestFile(dir.path() / "de.lproj" / "Localizable.mo",
                makeMOFile({{"connect", "Jetzt verbinden"}}));
  EXPECT_EQ(lookUp(), "Verbinden");
  std::filesystem::remove_all(dir.path() / "de.lproj");
  // Even the folder's removal goes unseen: the kept path and the kept table still answer.
  EXPECT_EQ(lookUp(), "Verbinden");
  // A miss is kept too: es is looked for once here, and that absence stands after the folder
  // appears.
  EXPECT_FALSE(Bundle::pathForResource("es", "lproj"));
  std::filesystem::create_directories(dir.path() / "es.lproj");
  EXPECT_FALSE(Bundle::pathForResource("es", "lproj"));

  // A zero interval makes the next lookups look again, so both the removal and the new folder
  // show.
  LookEveryTime now;
  EXPECT_EQ(lookUp(), "connect");
  EXPECT_TRUE(Bundle::pathForResource("es", "lproj"));
}

// A set resources variable wins when it names an existing folder. Otherwise the executable's place
// decides between the build tree and the installed layout.
TEST(BundleTest, FindsTheResourcesFolder) {
  LookEveryTime now;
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
    // build holds CMakeCache.txt, so an executable under build/app/ui gets build/resources.
    EXPECT_EQ(Bundle::resourcesPath(root / "build" / "app" / "ui" / "vudedarezor"),
              root / "build" / "resources");
    EXPECT_EQ(Bundle::resourcesPath(root / "prefix" / "bin" / "vudedarezor"),
              root / "prefix" / "share" / "vudedarezor");
    // Neither layout matches, so there is no resources folder.
    EXPECT_EQ(Bundle::resourcesPath(root / "elsewhere" / "vudedarezor"), std::nullopt);
    EXPECT_EQ(Bundle::resourcesPath(""), std::nullopt);
  }
  {
    ScopedEnvironment set("VUDEDAREZOR_RESOURCES", (root / "prefix").string());
    // The variable is taken even though the executable sits in a valid build tree.
    EXPECT_EQ(Bundle::resourcesPath(root / "build" / "app" / "ui" / "vudedarezor"),
              root / "prefix");
    EXPECT_EQ(Bundle::pathForResource("share", ""), root / "prefix" / "share");
    // Both .. and a name with a slash are refused, even where that path exists, so a name reaches
    // only a direct child of the resources folder.
    EXPECT_FALSE(Bundle::pathForResource("..", ""));
    EXPECT_FALSE(Bundle::pathForResource("share/vudedarezor", ""));
  }
  {
    // A variable naming a missing folder yields nothing, rather than the installed layout this
    // executable would otherwise match.
    ScopedEnvironment missing("VUDEDAREZOR_RESOURCES", (root / "missing").string());
    EXPECT_EQ(Bundle::resourcesPath(root / "prefix" / "bin" / "vudedarezor"), std::nullopt);
  }
}

TEST(BundleTest, TheTestExecutableFindsTheBuildTreeResources) {
  ScopedEnvironment unset("VUDEDAREZOR_RESOURCES", std::nullopt);
  // Without an argument the running executable is used. The test binary lives in the build tree,
  // so it finds the built resources.
  EXPECT_EQ(Bundle::resourcesPath(), std::filesystem::path(VZ_BUILD_RESOURCES));
}

}  // namespace
}  // namespace vz
