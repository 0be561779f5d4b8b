/*
 * Runs the application shell: builds the window and tray, routes every quit through one clean-up,
 * and handles second launches and termination signals. `requestQuit` spawns the model's
 * `prepareForQuit` on the executor once, then `finishQuit` sets `terminating_` and calls
 * `requestQuit` again, which ends the event loop. A later launch connects to the local socket and
 * writes a line, and this instance shows its window. Signals use a socketpair: the handler only
 * writes a byte, and a QSocketNotifier on the other end calls `requestQuit` on the event loop.
 */
#include "app/ui/app_delegate.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <exception>

#include "app/system/login_item_controller.h"
#include "core/async/task.h"
#include "core/async/task_handle.h"

namespace vz {

namespace {

// The newline ends the request; the listener shows the window on any read holding a newline.
constexpr char kShowRequest[] = "show\n";

// The write end of the pipe the signal handler reports through (the only thing it touches).
int signalWriteFd = -1;

// Only write(2), which may be called from a signal handler. A full non-blocking buffer already
// holds a pending wakeup, so the result is ignored; with fd -1 the write just fails.
void onTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(signalWriteFd, &byte, 1);
}

// The catch ensures `afterCleanUp` runs even if `prepareForQuit` throws, so the quit completes
// either way.
Task<> cleanUpThenQuit(ModelSource* model, std::function<void()> afterCleanUp) {
  // prepareForQuit does not fail; should it throw all the same, the application still quits.
  try {
    co_await model->prepareForQuit();
  } catch (const std::exception&) {
  }
  afterCleanUp();
}

}  // namespace

AppDelegate::AppDelegate(ModelSource& model, Executor& executor, Options options, QObject* parent)
    : QObject(parent),
      model_(model),
      executor_(executor),
      options_(std::move(options)),
      bridge_(model, executor) {
  // Defaults are filled here so later code can use `motion` and `terminate` without checks;
  // `motion` is moved into the tray controller at launch.
  if (!options_.motion) options_.motion = AnimationPreference::desktop();
  if (!options_.terminate) options_.terminate = [] { QCoreApplication::quit(); };
}

AppDelegate::~AppDelegate() {
  // Only set when signal setup succeeded. The global fd is cleared before closing, so a signal
  // arriving later writes to no descriptor rather than a closed or reused one.
  if (signalNotifier_) {
    signalWriteFd = -1;
    signalNotifier_.reset();
    ::close(signalFds_[0]);
    ::close(signalFds_[1]);
  }
}

void AppDelegate::applicationDidFinishLaunching() {
  window_ = std::make_unique<MainWindow>(bridge_);
  // The filter routes the view's close event to `eventFilter` below.
  window_->view().installEventFilter(this);
  menuBar_ = std::make_unique<MenuBarController>(
      bridge_, executor_, std::move(options_.motion), [this] { showWindow(); },
      [this] { requestQuit(); });
  if (!options_.trayAvailable) menuBar_->item().hide();
  window_->centre();
  // Without a tray the window is the only way in, so it shows even for a login-item launch.
  const bool loginItemLaunch = LoginItemController::launchedAsLoginItem(options_.arguments);
  // A login-item launch with a tray, outside preview, stays hidden; preview always shows the
  // window.
  if (model_.preview() || !loginItemLaunch || !options_.trayAvailable) showWindow();
  if (!model_.preview()) model_.configureLoginItemDefault();
  model_.start();
  scheduleSnapshot();
}

void AppDelegate::showWindow() {
  if (!window_) return;
  QQuickView& view = window_->view();
  view.show();
  view.raise();
  view.requestActivate();
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (window_ && watched == &window_->view() && event->type() == QEvent::Close) {
    // Closing hides the window; the tray icon brings it back. Without a tray, closing quits.
    event->ignore();
    window_->view().hide();
    if (!options_.trayAvailable) requestQuit();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void AppDelegate::requestQuit() {
  if (model_.preview() || terminating_) {
    options_.terminate();
    return;
  }
  if (cleaningUp_) return;
  cleaningUp_ = true;
  spawn(executor_, cleanUpThenQuit(&model_, [this] { finishQuit(); }));
}

void AppDelegate::finishQuit() {
  terminating_ = true;
  requestQuit();
}

void AppDelegate::scheduleSnapshot() {
  if (!model_.preview()) return;
  // The path is the argument after "--snapshot"; a trailing flag with no path means no snapshot.
  const auto flag = std::find(options_.arguments.begin(), options_.arguments.end(), "--snapshot");
  if (flag == options_.arguments.end() || std::next(flag) == options_.arguments.end()) return;
  const QString path = QString::fromStdString(*std::next(flag));
  // The grab waits one second on the event loop, then `writeSnapshot` quits whether or not the
  // save worked.
  QTimer::singleShot(1000, this, [this, path] { writeSnapshot(path); });
}

void AppDelegate::writeSnapshot(const QString& path) {
  if (window_) {
    const QImage image = window_->snapshot();
    // A failed write is not reported; the application quits all the same.
    if (!image.isNull()) image.save(path, "PNG");
  }
  requestQuit();
}

QString AppDelegate::instanceSocketPath() {
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty())
    runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return QDir(runtime).filePath(QStringLiteral("vudedarezor.instance"));
}

bool AppDelegate::askRunningInstanceToShow(const QString& path) {
  QLocalSocket socket;
  socket.connectToServer(path);
  // Blocks up to 1 s to connect and 1 s to write; false lets the caller become the instance
  // itself.
  if (!socket.waitForConnected(1000)) return false;
  socket.write(kShowRequest);
  const bool sent = socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  return sent;
}

bool AppDelegate::listenForReopen(const QString& path) {
  reopenServer_ = std::make_unique<QLocalServer>();
  // Restricts the socket to the same user as this process.
  reopenServer_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!reopenServer_->listen(path)) {
    // Nobody answered at `path` (the caller asked first), so the socket file is stale.
    QLocalServer::removeServer(path);
    if (!reopenServer_->listen(path)) return false;
  }
  connect(reopenServer_.get(), &QLocalServer::newConnection, this, [this] {
    // Drains every pending connection; each peer deletes itself when it disconnects.
    while (QLocalSocket* peer = reopenServer_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        // Any request is a reopen; its content is not interpreted beyond that.
        if (peer->readAll().contains('\n')) showWindow();
      });
    }
  });
  return true;
}

void AppDelegate::quitOnTerminationSignals() {
  if (signalNotifier_) return;
  int* fds = signalFds_;
  // fds[0] is the handler's write end and fds[1] the watched read end. Non-blocking keeps the
  // handler from blocking and ends the drain loop. On failure no handlers are installed and
  // signals keep their default action.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return;
  signalWriteFd = fds[0];
  signalNotifier_ = std::make_unique<QSocketNotifier>(fds[1], QSocketNotifier::Read);
  connect(signalNotifier_.get(), &QSocketNotifier::activated, this, [this, fd = fds[1]] {
    char buffer[16];
    // Reads until empty, so several signals give one `requestQuit`; repeats are ignored during
    // clean-up anyway.
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    requestQuit();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART restarts calls the signal interrupts instead of failing them with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace vz
