/*
 * Checks a login-item controller that keeps an XDG autostart entry for the application. Each test
 * points XDG_CONFIG_HOME and XDG_DATA_DIRS into a temporary directory and builds controllers from
 * shared in-memory defaults, an XdgAutostart for a chosen executable path, and a recording URL
 * opener, while capturing every log line. The status comes from the autostart entry in the config
 * folder and from the application's desktop entry in the data folders or under the executable's
 * own prefix. The tests follow registration on first start, the flag writes, the logged status
 * numbers, failures with their errno, Exec quoting, and change notifications.
 */
#include "app/system/login_item_controller.h"

#include <gtest/gtest.h>

#include "tests/support/in_memory_user_defaults.h"
#include "tests/support/recording_url_opener.h"
#include "tests/support/temporary_directory.h"

namespace vz {
namespace {

using Status = LoginItemController::Status;

class LoginItemControllerTest : public ::testing::Test {
 protected:
  // dir is declared before config_ and data_, so it is initialised first and its path exists when
  // both variables are set.
  LoginItemControllerTest()
      : config_("XDG_CONFIG_HOME", (dir.path() / "config").string()),
        data_("XDG_DATA_DIRS", (dir.path() / "data").string()) {}

  std::filesystem::path entry() const {
    return dir.path() / "config" / "autostart" / "vudedarezor.desktop";
  }
  // The application's desktop entry under XDG_DATA_DIRS decides between notFound and notRegistered
  // when there is no autostart entry.
  void installDesktopEntry() {
    writeTestFile(dir.path() / "data" / "applications" / "vudedarezor.desktop",
                  "[Desktop Entry]\n");
  }
  // A new controller reads the current files, and because it shares defaults and opener with the
  // others, a second controller sees the flag the first one wrote.
  std::unique_ptr<LoginItemController> controller(const std::filesystem::path& executable) {
    return std::make_unique<LoginItemController>(defaults, XdgAutostart(executable), opener);
  }
  // Every captured line must carry the controller's subsystem and category; only the message texts
  // are returned.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      EXPECT_EQ(line.subsystem, "zez.uviduvureda.zivud");
      EXPECT_EQ(line.category, "LoginItem");
      out.push_back(line.message);
    }
    return out;
  }
  using Messages = std::vector<std::string>;
  using Writes = std::vector<InMemoryUserDefaults::Write>;
  // The defaults write that marks launch at login as configured, which decides whether a start
  // counts as the first.
  const InMemoryUserDefaults::Write flagWrite{"launchAtLoginConfigured", true};

  TemporaryDirectory dir;
  ScopedEnvironment config_;
  ScopedEnvironment data_;
  std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
  std::shared_ptr<RecordingURLOpener> opener = std::make_shared<RecordingURLOpener>();
  std::vector<Logger::Line> lines;
  // Declared after lines, so the capture is removed before lines is destroyed.
  Logger::CaptureGuard capture{[this](const Logger::Line& line) { lines.push_back(line); }};
};

TEST_F(LoginItemControllerTest, StatusFollowsTheAutostartAndDesktopEntries) {
  struct Row {
    const char* name;
    bool desktopEntry;
    std::optional<std::string> autostart;
    Status expected;
  };
  // The cases show that only the [Desktop Entry] group counts, that spaces around "=" are
  // accepted, and that an autostart entry alone reads enabled even without the desktop entry.
  const Row rows[] = {
      {"nothing", false, std::nullopt, Status::notFound},
      {"installed, no autostart entry", true, std::nullopt, Status::notRegistered},
      {"autostart entry", true, "[Desktop Entry]\nExec=x\n", Status::enabled},
      {"autostart entry without the application's", false, "[Desktop Entry]\n", Status::enabled},
      {"hidden", true, "[Desktop Entry]\nHidden = true\n", Status::notRegistered},
      {"switched off in GNOME", true, "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n",
       Status::notRegistered},
      {"hidden in another group", true, "[Desktop Entry]\n[Other]\nHidden=true\n", Status::enabled},
      {"hidden=false", true, "[Desktop Entry]\nHidden=false\n", Status::enabled},
  };
  for (const Row& row : rows) {
    std::filesystem::remove_all(dir.path() / "config");
    std::filesystem::remove_all(dir.path() / "data");
    if (row.desktopEntry) installDesktopEntry();
    if (row.autostart) writeTestFile(entry(), *row.autostart);
    EXPECT_EQ(controller("/usr/bin/vudedarezor")->status(), row.expected) << row.name;
  }
  // The desktop entry of the executable's own prefix counts as well.
  std::filesystem::remove_all(dir.path() / "config");
  std::filesystem::remove_all(dir.path() / "data");
  // For an executable at <prefix>/bin, the desktop entry is looked up in
  // <prefix>/share/applications.
  writeTestFile(dir.path() / "opt" / "share" / "applications" / "vudedarezor.desktop", "");
  EXPECT_EQ(controller(dir.path() / "opt" / "bin" / "vudedarezor")->status(),
            Status::notRegistered);
}

TEST_F(LoginItemControllerTest, CopiesOutsideTheSystemPrefixAreNeverSwitchedOnByThemselves) {
  installDesktopEntry();
  // Only /usr/bin counts as the system prefix. Paths that merely contain "usr", or reach another
  // folder through "..", are left alone, and neither the flag nor any log line is written.
  for (const std::filesystem::path& executable :
       {std::filesystem::path("/usr/local/bin/vudedarezor"),
        std::filesystem::path("/opt/vudedarezor/bin/vudedarezor"),
        std::filesystem::path("/usr-old/bin/vudedarezor"),
        std::filesystem::path("/home/anna/usr/bin/vudedarezor"),
        std::filesystem::path("/usr/../opt/bin/vudedarezor"),
        dir.path() / "build" / "app" / "ui" / "vudedarezor"}) {
    auto item = controller(executable);
    item->configureDefault();
    EXPECT_FALSE(std::filesystem::exists(entry())) << executable;
  }
  EXPECT_EQ(defaults->writes(), Writes{});
  EXPECT_EQ(messages(), Messages{});
}

TEST_F(LoginItemControllerTest, FirstStartOfAnInstalledCopyRegistersOnce) {
  installDesktopEntry();
  auto item = controller("/usr/bin/vudedarezor");
  item->configureDefault();

  EXPECT_EQ(item->status(), Status::enabled);
  EXPECT_TRUE(item->isEnabled());
  EXPECT_FALSE(item->failed());
  EXPECT_EQ(readTestFile(entry()),
            "[Desktop Entry]\nType=Application\nName=VudedareZOR\n"
            "Exec=/usr/bin/vudedarezor --login-item\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // The flag is written twice, once before the attempt and once after it. The logs show the status
  // going from 0 (notRegistered) to 1 (enabled).
  EXPECT_EQ(defaults->writes(), (Writes{flagWrite, flagWrite}));
  EXPECT_EQ(messages(), (Messages{"Launch at login status: 0", "Launch at login status: 1"}));
  // Only the entry itself is in the folder: the write left no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()), {}), 1);

  // The user switches it off; the next start only reads the status.
  item->setEnabled(false);
  lines.clear();
  auto next = controller("/usr/bin/vudedarezor");
  next->configureDefault();
  EXPECT_EQ(next->status(), Status::notRegistered);
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(messages(), Messages{"Launch at login status: 0"});
}

TEST_F(LoginItemControllerTest, FirstStartWithoutTheDesktopEntryStillRegisters) {
  auto item = controller("/usr/bin/vudedarezor");
  ASSERT_EQ(item->status(), Status::notFound);
  item->configureDefault();
  EXPECT_EQ(item->status(), Status::enabled);
  // The logged number for notFound is 3, and registration goes ahead anyway.
  EXPECT_EQ(messages(), (Messages{"Launch at login status: 3", "Launch at login status: 1"}));
}

TEST_F(LoginItemControllerTest, FirstStartWhenAlreadyEnabledWritesOnlyTheFlag) {
  installDesktopEntry();
  writeTestFile(entry(), "[Desktop Entry]\nExec=custom\n");
  auto item = controller("/usr/bin/vudedarezor");
  item->configureDefault();
  // An existing entry is left untouched: no rewrite, a single flag write, one status line.
  EXPECT_EQ(readTestFile(entry()), "[Desktop Entry]\nExec=custom\n");
  EXPECT_EQ(defaults->writes(), Writes{flagWrite});
  EXPECT_EQ(messages(), Messages{"Launch at login status: 1"});
}

TEST_F(LoginItemControllerTest, EnablingWhenEnabledOnlyRefreshes) {
  installDesktopEntry();
  writeTestFile(entry(), "[Desktop Entry]\nExec=custom\n");
  auto item = controller("/usr/bin/vudedarezor");
  item->setEnabled(true);
  EXPECT_EQ(readTestFile(entry()), "[Desktop Entry]\nExec=custom\n");
  EXPECT_EQ(defaults->writes(), Writes{flagWrite});
  EXPECT_FALSE(item->failed());
  EXPECT_EQ(messages(), Messages{"Launch at login status: 1"});
}

TEST_F(LoginItemControllerTest, FailuresSetFailedAndAreLoggedWithTheirErrno) {
  installDesktopEntry();
  // A file where the configuration folder should be: the entry cannot be written.
  writeTestFile(dir.path() / "config", "");
  auto item = controller("/usr/bin/vudedarezor");
  item->setEnabled(true);
  EXPECT_TRUE(item->failed());
  EXPECT_FALSE(item->isEnabled());
  EXPECT_EQ(defaults->writes(), Writes{flagWrite});  // written before the attempt
  // Code 20 is ENOTDIR, because the config path is a file. The error line comes before the status
  // line and is logged at error level.
  EXPECT_EQ(messages(),
            (Messages{"Login item update failed: posix code 20", "Launch at login status: 0"}));
  EXPECT_EQ(lines[0].level, Logger::Level::error);

  // Unregistering fails on a folder in the place of the entry; it clears the old failure
  // first and sets it again.
  std::filesystem::remove(dir.path() / "config");
  std::filesystem::create_directories(entry() / "inside");
  lines.clear();
  int changes = 0;
  const auto subscription = item->subscribe([&] { ++changes; });
  item->setEnabled(false);
  EXPECT_TRUE(item->failed());
  // failed is cleared, then set again, and then the status is read: three notifications for one
  // setEnabled call. Code 21 below is EISDIR.
  EXPECT_EQ(changes, 3);  // failed cleared, failed set, status read
  EXPECT_EQ(messages(),
            (Messages{"Login item update failed: posix code 21", "Launch at login status: 0"}));

  // The next change that works clears it.
  std::filesystem::remove_all(entry());
  // A working change clears failed.
  item->setEnabled(true);
  EXPECT_FALSE(item->failed());
  EXPECT_EQ(item->status(), Status::enabled);
}

TEST_F(LoginItemControllerTest, UnregisteringAnAbsentEntryIsNoFailure) {
  installDesktopEntry();
  auto item = controller("/usr/bin/vudedarezor");
  // Removing an entry that does not exist counts as success, with only the flag written.
  item->setEnabled(false);
  EXPECT_FALSE(item->failed());
  EXPECT_EQ(item->status(), Status::notRegistered);
  EXPECT_EQ(defaults->writes(), Writes{flagWrite});
}

TEST_F(LoginItemControllerTest, ExecQuotesTheExecutablePath) {
  struct Row {
    std::string executable;
    std::string exec;
  };
  // A path containing a space or one of $, ` and " is double-quoted, and each of those characters
  // gets a backslash, which is itself doubled in the file, as is each backslash. A path containing
  // % is not quoted, and % becomes %%.
  const Row rows[] = {
      {"/opt/Vude Dare/bin/vudedarezor", "Exec=\"/opt/Vude Dare/bin/vudedarezor\" --login-item"},
      {"/opt/a$b`c\"d/x", "Exec=\"/opt/a\\\\$b\\\\`c\\\\\"d/x\" --login-item"},
      {"/opt/back\\slash/x", "Exec=\"/opt/back\\\\\\\\slash/x\" --login-item"},
      {"/opt/100%/x", "Exec=/opt/100%%/x --login-item"},
  };
  for (const Row& row : rows) {
    controller(row.executable)->setEnabled(true);
    const std::string contents = readTestFile(entry());
    EXPECT_NE(contents.find("\n" + row.exec + "\n"), std::string::npos) << contents;
    std::filesystem::remove(entry());
  }
  // A path containing a newline cannot go on the Exec line, so enabling fails and no entry is
  // written.
  auto item = controller("/opt/new\nline/x");
  item->setEnabled(true);
  EXPECT_TRUE(item->failed());
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(LoginItemControllerTest, SettingsOpenTheAutostartFolder) {
  // This inner ScopedEnvironment overrides the fixture's config_ for this test. The autostart
  // folder is created, then opened as a file URL with the space encoded as %20.
  const ScopedEnvironment config("XDG_CONFIG_HOME", (dir.path() / "my config").string());
  controller("/usr/bin/vudedarezor")->openSystemSettings();
  const auto folder = dir.path() / "my config" / "autostart";
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  ASSERT_EQ(opener->opened().size(), 1u);
  EXPECT_EQ(opener->opened()[0].absoluteString(),
            "file://" + dir.path().string() + "/my%20config/autostart");
}

TEST_F(LoginItemControllerTest, LaunchedAsLoginItemOnlyWithTheFlag) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(LoginItemController::launchedAsLoginItem(Args{"vudedarezor", "--login-item"}));
  EXPECT_TRUE(LoginItemController::launchedAsLoginItem(Args{"v", "--preview", "--login-item"}));
  EXPECT_FALSE(LoginItemController::launchedAsLoginItem(Args{"vudedarezor"}));
  EXPECT_FALSE(LoginItemController::launchedAsLoginItem(Args{}));
  // Only an exact "--login-item" after the first argument counts; the first argument itself and
  // "--login-item=1" do not.
  EXPECT_FALSE(LoginItemController::launchedAsLoginItem(Args{"--login-item"}));
  EXPECT_FALSE(LoginItemController::launchedAsLoginItem(Args{"v", "--login-item=1"}));
}

TEST_F(LoginItemControllerTest, ObserversHearEveryAssignmentUntilUnsubscribed) {
  installDesktopEntry();
  auto item = controller("/usr/bin/vudedarezor");
  int changes = 0;
  {
    const auto subscription = item->subscribe([&] { ++changes; });
    item->refreshStatus();
    // Every assignment notifies, even when the value is unchanged, and notifications stop once the
    // subscription is destroyed.
    item->refreshStatus();  // unchanged values notify too
    EXPECT_EQ(changes, 2);
  }
  item->refreshStatus();
  EXPECT_EQ(changes, 2);
  // A subscription may outlive its controller.
  auto late = item->subscribe([&] { ++changes; });
  item.reset();
}

}  // namespace
}  // namespace vz
