#include "app/ui/menu_bar_controller.h"

#include <QAction>
#include <QCursor>
#include <QPixmap>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "app/ui/brand_mark.h"

namespace vz {

namespace {

bool isActivePhase(const QString& phase) {
  return phase == QLatin1String("connected") || phase == QLatin1String("connecting") ||
         phase == QLatin1String("blocked") || phase == QLatin1String("reconnecting");
}

QColor blend(const QColor& from, const QColor& to, double fraction) {
  const auto mix = [fraction](double a, double b) { return a + (b - a) * fraction; };
  return QColor::fromRgbF(static_cast<float>(mix(from.redF(), to.redF())),
                          static_cast<float>(mix(from.greenF(), to.greenF())),
                          static_cast<float>(mix(from.blueF(), to.blueF())),
                          static_cast<float>(mix(from.alphaF(), to.alphaF())));
}

// Enough steps that neighbouring frames differ by at most one level in any 8-bit channel: finer
// than that, the icon's pixels cannot change.
int stepsBetween(const QColor& from, const QColor& to) {
  const int steps =
      std::max({std::abs(from.red() - to.red()), std::abs(from.green() - to.green()),
                std::abs(from.blue() - to.blue()), std::abs(from.alpha() - to.alpha())});
  return std::max(steps, 1);
}

}  // namespace

MenuBarController::MenuBarController(ModelBridge& model, Executor& clock,
                                     std::unique_ptr<AnimationPreference> motion,
                                     std::function<void()> showWindow, std::function<void()> quit,
                                     QObject* parent)
    : QObject(parent),
      model_(model),
      clock_(clock),
      motion_(std::move(motion)),
      showWindow_(std::move(showWindow)),
      quit_(std::move(quit)),
      animationStart_(clock.uptime()),
      pulseSteps_(stepsBetween(grey(), purple())),
      frames_(static_cast<std::size_t>(pulseSteps_) + 1) {
  animation_.setInterval(std::chrono::milliseconds(50));
  animation_.setTimerType(Qt::CoarseTimer);
  connect(&animation_, &QTimer::timeout, this, &MenuBarController::renderIcon);
  status_ = menu_.addAction(QString());
  status_->setEnabled(false);
  showApp_ = menu_.addAction(QString());
  disconnect_ = menu_.addAction(QString());
  menu_.addSeparator();
  quitEntry_ = menu_.addAction(QString());
  connect(showApp_, &QAction::triggered, this, [this] { showWindow_(); });
  // A disabled entry triggers nothing, whether chosen in the menu or sent by a tray host.
  connect(disconnect_, &QAction::triggered, this, [this] { model_.disconnectTunnel(); });
  connect(quitEntry_, &QAction::triggered, this, [this] { quit_(); });
  item_.setContextMenu(&menu_);
  // The right button's menu is opened by Qt or the tray host; the other ways in land here.
  connect(&item_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) openMenu();
  });
  connect(&menu_, &QMenu::aboutToShow, this, &MenuBarController::refreshMenu);
  // The bridge signals only real changes, so the same phase and language published again do
  // not restart the pulse.
  connect(&model_, &ModelBridge::phaseChanged, this, &MenuBarController::update);
  connect(&model_, &ModelBridge::languageChanged, this, &MenuBarController::update);
  motion_->setChangeHandler([this] { update(); });
  update();
  item_.show();
}

MenuBarController::~MenuBarController() {
  animation_.stop();
  motion_->setChangeHandler({});
}

QColor MenuBarController::purple() { return QColor::fromRgbF(0.647f, 0.576f, 1.0f, 1.0f); }

QColor MenuBarController::grey() { return QColor::fromRgbF(0.55f, 0.55f, 0.59f, 1.0f); }

void MenuBarController::update() {
  animation_.stop();
  animationStart_ = clock_.uptime();
  const QString text = QStringLiteral("VudedareZOR — ") + model_.localizedText(model_.phase());
  item_.setToolTip(text);
  renderIcon();
  if (model_.phase() == QLatin1String("connected") && motion_->animationsEnabled()) {
    animation_.start();
  }
  // Tray hosts that mirror the menu over D-Bus may not ask before opening it; keep it current.
  refreshMenu();
}

int MenuBarController::pulseStep() const {
  if (model_.phase() != QLatin1String("connected")) return 0;
  if (!motion_->animationsEnabled()) return pulseSteps_;
  const double t = std::chrono::duration<double>(clock_.uptime() - animationStart_).count();
  const double fraction = (std::cos(2.0 * std::numbers::pi * t / 3.0) + 1.0) * 0.5;
  return static_cast<int>(std::lround(fraction * pulseSteps_));
}

QColor MenuBarController::currentColour() const {
  return blend(grey(), purple(), static_cast<double>(pulseStep()) / pulseSteps_);
}

void MenuBarController::renderIcon() {
  const int step = pulseStep();
  // Setting an icon makes the tray host repaint (or, over D-Bus, sends every size again).
  if (step == shownStep_) return;
  QIcon& frame = frames_[static_cast<std::size_t>(step)];
  if (frame.isNull()) {
    const QColor colour = currentColour();
    for (int pixels : {18, 36, 64})
      frame.addPixmap(QPixmap::fromImage(BrandMark::render(pixels, colour)));
  }
  item_.setIcon(frame);
  shownStep_ = step;
}

void MenuBarController::openMenu() { menu_.popup(QCursor::pos()); }

void MenuBarController::refreshMenu() {
  const QString phase = model_.phase();
  status_->setText(model_.localizedText(phase));
  showApp_->setText(model_.localizedText(QStringLiteral("showApp")));
  disconnect_->setText(model_.localizedText(QStringLiteral("disconnect")));
  quitEntry_->setText(model_.localizedText(QStringLiteral("quit")));
  const bool active = isActivePhase(phase);
  disconnect_->setEnabled(active);
  if (!menu_.isVisible()) disconnect_->setVisible(active);
}

}  // namespace vz
