/*
 * These tests exercise AppDelegate's launch, window, quit and single-instance behaviour over a
 * ScriptedSource on a QtExecutor, without ending the test process. Shell builds the delegate and
 * runs its launch step; the delegate's terminate hook only counts. Tests drive the delegate
 * directly or through window events and signals, then pump the Qt loop with runQtUntil until the
 * expected count appears. Quitting outside preview waits for the source's finishCleanUp before
 * terminating. Shell's destructor ends any pending clean-up so the executor is not destroyed under
 * it.
 */
#include "app/ui/app_delegate.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <csignal>

#include "app/ui/qt_executor.h"
#include "tests/ui/ui_fixture.h"

namespace vz {
namespace {

using test::runQtUntil;
using test::ScriptedSource;

// Members are built in declaration order: executor, then source, then delegate. They are destroyed
// in reverse, so the delegate goes before the source and executor it uses.
struct Shell {
  Shell(bool preview, std::vector<std::string> arguments, bool trayAvailable = true)
      : source((test::qtApp(), executor), preview, arguments) {
    AppDelegate::Options options;
    options.arguments = std::move(arguments);
    options.trayAvailable = trayAvailable;
    // The animation preference is fixed to false, so the window does not depend on the desktop's
    // setting.
    options.motion = std::make_unique<FixedAnimationPreference>(false);
    // Termination only increments a counter, so a quit ends nothing and tests can count how often
    // termination happened.
    options.terminate = [this] { ++terminations; };
    delegate = std::make_unique<AppDelegate>(source, executor, std::move(options));
    delegate->applicationDidFinishLaunching();
  }

  ~Shell() {
    // Let a clean-up still waiting end before the executor goes.
    source.finishCleanUp();
    // Waits until clean-up has ended, or until termination has begun.
    runQtUntil([this] { return !delegate->cleaningUp() || delegate->terminating(); });
  }

  bool windowShown() { return delegate->window()->view().isVisible(); }

  QtExecutor executor;
  ScriptedSource source;
  std::unique_ptr<AppDelegate> delegate;
  int terminations = 0;
};

// A login-item launch stays hidden only when a tray exists. Without a tray, the window is the only
// way back to the app. Preview never configures launch at login, but every launch starts the model
// exactly once.
TEST(AppDelegate, LaunchShowsTheWindowConfiguresLaunchAtLoginAndStartsTheModel) {
  struct Row {
    const char* name;
    bool preview;
    std::vector<std::string> arguments;
    bool tray;
    bool shown;
    int configured;
  };
  const Row rows[] = {
      {"plain launch", false, {"vudedarezor"}, true, true, 1},
      {"login-item launch stays hidden", false, {"vudedarezor", "--login-item"}, true, false, 1},
      {"login-item launch without a tray shows the window",
       false,
       {"vudedarezor", "--login-item"},
       false,
       true,
       1},
      {"preview shows the window and never configures",
       true,
       {"vudedarezor", "--preview", "--login-item"},
       true,
       true,
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Shell shell(row.preview, row.arguments, row.tray);
    EXPECT_EQ(shell.windowShown(), row.shown);
    EXPECT_EQ(shell.source.loginItemConfigured, row.configured);
    EXPECT_EQ(shell.source.startCalls, 1);
    EXPECT_EQ(shell.delegate->window()->view().size(), QSize(940, 680));
    EXPECT_EQ(shell.delegate->window()->view().minimumSize(), QSize(820, 610));
  }
}

// Closing hides the window without starting clean-up. showWindow brings back the same view object,
// checked by comparing pointers.
TEST(AppDelegate, ClosingTheWindowHidesItAndTheSameWindowComesBack) {
  Shell shell(false, {"vudedarezor"});
  QQuickView* view = &shell.delegate->window()->view();
  view->close();
  EXPECT_FALSE(shell.windowShown());
  EXPECT_FALSE(shell.delegate->cleaningUp());
  shell.delegate->showWindow();
  EXPECT_EQ(&shell.delegate->window()->view(), view);
  EXPECT_TRUE(shell.windowShown());
  EXPECT_EQ(shell.terminations, 0);
}

// A second quit during clean-up must not call prepareForQuit again. runQtFor gives it 30 ms to do
// so anyway. Termination waits for finishCleanUp.
TEST(AppDelegate, QuitWaitsForTheModelsCleanUpAndASecondQuitMeanwhileChangesNothing) {
  Shell shell(false, {"vudedarezor"});
  shell.delegate->requestQuit();
  ASSERT_TRUE(runQtUntil([&] { return shell.source.prepareForQuitCalls == 1; }));
  shell.delegate->requestQuit();
  test::runQtFor(std::chrono::milliseconds(30));
  EXPECT_EQ(shell.source.prepareForQuitCalls, 1);
  EXPECT_EQ(shell.terminations, 0);
  shell.source.finishCleanUp();
  ASSERT_TRUE(runQtUntil([&] { return shell.terminations == 1; }));
  EXPECT_TRUE(shell.source.cleanUpFinished);
  EXPECT_TRUE(shell.delegate->terminating());
}

// Without a tray, closing the window starts the quit path at once, so cleaningUp is already true.
TEST(AppDelegate, WithoutATrayClosingTheWindowQuitsThroughTheCleanUp) {
  Shell shell(false, {"vudedarezor"}, /*trayAvailable=*/false);
  shell.delegate->window()->view().close();
  EXPECT_TRUE(shell.delegate->cleaningUp());
  shell.source.finishCleanUp();
  ASSERT_TRUE(runQtUntil([&] { return shell.terminations == 1; }));
}

// In preview, termination happens synchronously inside requestQuit, and prepareForQuit is never
// called.
TEST(AppDelegate, PreviewQuitsAtOnceWithoutCleanUp) {
  Shell shell(true, {"vudedarezor", "--preview"});
  shell.delegate->requestQuit();
  EXPECT_EQ(shell.terminations, 1);
  EXPECT_EQ(shell.source.prepareForQuitCalls, 0);
}

TEST(AppDelegate, TerminationSignalsQuitThroughTheCleanUp) {
  Shell shell(false, {"vudedarezor"});
  shell.delegate->quitOnTerminationSignals();
  // The signal reaches the quit path through the Qt loop, hence the runQtUntil that follows.
  std::raise(SIGTERM);
  ASSERT_TRUE(runQtUntil([&] { return shell.source.prepareForQuitCalls == 1; }));
  shell.source.finishCleanUp();
  ASSERT_TRUE(runQtUntil([&] { return shell.terminations == 1; }));
}

// The launch uses the login-item flag so it starts hidden, and a shown window is the visible sign
// that the request arrived.
TEST(AppDelegate, ASecondLaunchShowsTheRunningInstancesWindow) {
  QTemporaryDir runtime;
  const QString path = runtime.filePath("vudedarezor.instance");
  EXPECT_FALSE(AppDelegate::askRunningInstanceToShow(path)) << "nobody listens yet";
  Shell shell(false, {"vudedarezor", "--login-item"});
  ASSERT_FALSE(shell.windowShown());
  ASSERT_TRUE(shell.delegate->listenForReopen(path));
  EXPECT_TRUE(AppDelegate::askRunningInstanceToShow(path));
  EXPECT_TRUE(runQtUntil([&] { return shell.windowShown(); }));
}

// The server is destroyed at the end of the block. A file is then left at the path, and
// listenForReopen must still take the path over.
TEST(AppDelegate, AStaleInstanceSocketIsTakenOver) {
  QTemporaryDir runtime;
  const QString path = runtime.filePath("vudedarezor.instance");
  {
    QLocalServer stale;
    ASSERT_TRUE(stale.listen(path));
  }
  QFile(path).open(QIODevice::WriteOnly);  // the file outlives its server
  Shell shell(false, {"vudedarezor"});
  EXPECT_TRUE(shell.delegate->listenForReopen(path));
}

}  // namespace
}  // namespace vz
