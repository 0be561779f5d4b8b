#include "app/ui/menu_bar_controller.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <cmath>
#include <numbers>
#include <set>

#include "tests/ui/ui_fixture.h"

// Failing rows print menu titles as text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << text.toStdString(); }

namespace vz {
namespace {

using namespace std::chrono_literals;
using test::ScriptedSource;

// The rows the menu shows, a separator as "-".
QStringList shownTitles(const QMenu& menu) {
  QStringList titles;
  for (QAction* action : menu.actions()) {
    if (action->isVisible())
      titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
  }
  return titles;
}

QStringList menuTitles(MenuBarController& controller) {
  controller.refreshMenu();
  return shownTitles(controller.menu());
}

bool sameColour(const QColor& a, const QColor& b) {
  return std::abs(a.redF() - b.redF()) < 0.002 && std::abs(a.greenF() - b.greenF()) < 0.002 &&
         std::abs(a.blueF() - b.blueF()) < 0.002;
}

struct Tray {
  explicit Tray(bool animations = true)
      : source((test::qtApp(), clock), false, {"vudedarezor"}), bridge(source, clock) {
    auto preference = std::make_unique<FixedAnimationPreference>(animations);
    motion = preference.get();
    controller = std::make_unique<MenuBarController>(
        bridge, clock, std::move(preference), [this] { ++shown; }, [this] { ++quits; });
  }

  ManualExecutor clock;
  ScriptedSource source;
  ModelBridge bridge;
  FixedAnimationPreference* motion;
  std::unique_ptr<MenuBarController> controller;
  int shown = 0;
  int quits = 0;
};

TEST(MenuBarController, TheMenuOffersDisconnectOnlyWhileATunnelIsActive) {
  Tray tray;
  const std::pair<const char*, bool> phases[] = {
      {"signedOut", false},    {"signingIn", false}, {"loading", false},
      {"disconnected", false}, {"connecting", true}, {"connected", true},
      {"reconnecting", true},  {"blocked", true},    {"signingOut", false}};
  for (const auto& [phase, offersDisconnect] : phases) {
    SCOPED_TRACE(phase);
    tray.source.setPhase(phase);
    QStringList expected{tray.source.localizedText(phase).c_str(), "Open VudedareZOR"};
    if (offersDisconnect) expected << "Disconnect";
    expected << "-"
             << "Quit";
    EXPECT_EQ(menuTitles(*tray.controller), expected);
    EXPECT_FALSE(tray.controller->menu().actions().front()->isEnabled());
  }
}

TEST(MenuBarController, MenuActionsShowTheWindowDisconnectAndQuit) {
  Tray tray;
  tray.source.setPhase("connected");
  const auto actions = tray.controller->menu().actions();
  actions[1]->trigger();
  EXPECT_EQ(tray.shown, 1);
  actions[2]->trigger();
  EXPECT_EQ(tray.source.phase(), "disconnected");
  actions.back()->trigger();
  EXPECT_EQ(tray.quits, 1);
}

TEST(MenuBarController, AClickOrTheHostsActivateOpensTheSameMenuAsTheRightButton) {
  // Trigger is a left click on the icon and a tray host's "activate"; the right button's menu
  // (Context) is opened by Qt or the host themselves.
  const std::pair<QSystemTrayIcon::ActivationReason, bool> reasons[] = {
      {QSystemTrayIcon::Trigger, true},
      {QSystemTrayIcon::Context, false},
      {QSystemTrayIcon::MiddleClick, false},
  };
  for (const auto& [reason, opens] : reasons) {
    SCOPED_TRACE(reason);
    Tray tray;
    tray.source.setPhase("connected");
    QMenu& menu = tray.controller->menu();
    menu.actions().front()->setText("stale");  // so that what shows was titled for this opening
    emit tray.controller->item().activated(reason);
    EXPECT_EQ(menu.isVisible(), opens);
    if (!opens) continue;
    EXPECT_EQ(shownTitles(menu),
              (QStringList{"Connected", "Open VudedareZOR", "Disconnect", "-", "Quit"}));
    menu.hide();
  }
}

void pressReturn(QMenu& menu) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(&menu, &press);
}

void click(QMenu& menu, QPoint at) {
  for (const auto type : {QEvent::MouseMove, QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
    test::sendMouse(menu, type, at, menu.mapToGlobal(QPointF(at)));
}

// The phase changes while the user is on an entry of the open menu: the entries stay the same
// objects in the same rows, and the choice is carried out, Disconnect only if it still applies.
TEST(MenuBarController, AChoiceInTheOpenMenuSurvivesAPhaseChange) {
  struct Change {
    const char* from;
    const char* to;
    bool disconnectStillApplies;
  };
  const Change changes[] = {{"connected", "reconnecting", true},
                            {"reconnecting", "blocked", true},
                            {"connecting", "disconnected", false}};
  enum Entry { kShow = 1, kDisconnect = 2, kQuit = 4 };  // rows of the menu
  for (const auto& [from, to, disconnectStillApplies] : changes) {
    for (const Entry entry : {kShow, kDisconnect, kQuit}) {
      for (const bool byMouse : {false, true}) {
        SCOPED_TRACE(QString("%1 -> %2, row %3, %4")
                         .arg(from, to)
                         .arg(entry)
                         .arg(byMouse ? "click" : "Return")
                         .toStdString());
        Tray tray;
        tray.source.setPhase(from);
        QMenu& menu = tray.controller->menu();
        menu.popup(QPoint(0, 0));
        ASSERT_TRUE(menu.isVisible());
        const QList<QAction*> before = menu.actions();
        QAction* chosen = before[entry];
        const QRect row = menu.actionGeometry(chosen);
        menu.setActiveAction(chosen);

        tray.source.setPhase(to);
        EXPECT_EQ(menu.actions(), before);
        EXPECT_EQ(menu.activeAction(), chosen);
        EXPECT_EQ(menu.actionGeometry(chosen), row);
        EXPECT_EQ(shownTitles(menu)[0], tray.source.localizedText(to).c_str());

        if (byMouse) {
          click(menu, row.center());
        } else {
          pressReturn(menu);
        }
        EXPECT_EQ(tray.shown, entry == kShow ? 1 : 0);
        EXPECT_EQ(tray.quits, entry == kQuit ? 1 : 0);
        EXPECT_EQ(tray.source.disconnectCalls,
                  entry == kDisconnect && disconnectStillApplies ? 1 : 0);
        menu.hide();
      }
    }
  }
}

// While the menu is on screen Disconnect keeps its row, greyed when it no longer applies, and
// one that comes to apply waits; the next opening shows the rows of the phase.
TEST(MenuBarController, DisconnectComesAndGoesWhenTheMenuOpensNext) {
  Tray tray;
  const auto rows = [&](const char* phase, bool withDisconnect) {
    QStringList titles{tray.source.localizedText(phase).c_str(), "Open VudedareZOR"};
    if (withDisconnect) titles << "Disconnect";
    return titles << "-"
                  << "Quit";
  };
  QMenu& menu = tray.controller->menu();
  QAction* disconnect = menu.actions()[2];

  tray.source.setPhase("connected");
  menu.popup(QPoint(0, 0));
  tray.source.setPhase("disconnected");
  EXPECT_EQ(shownTitles(menu), rows("disconnected", true));
  EXPECT_FALSE(disconnect->isEnabled());
  disconnect->trigger();  // as a tray host's click on a mirrored entry arrives
  EXPECT_EQ(tray.source.disconnectCalls, 0);
  menu.hide();
  menu.popup(QPoint(0, 0));
  EXPECT_EQ(shownTitles(menu), rows("disconnected", false));

  tray.source.setPhase("connected");
  EXPECT_EQ(shownTitles(menu), rows("connected", false));
  menu.hide();
  menu.popup(QPoint(0, 0));
  EXPECT_EQ(shownTitles(menu), rows("connected", true));
  EXPECT_TRUE(disconnect->isEnabled());
  menu.hide();

  // Closed, as a tray host that mirrors the menu over D-Bus keeps it, the menu follows at once.
  tray.source.setPhase("disconnected");
  EXPECT_EQ(shownTitles(menu), rows("disconnected", false));
}

TEST(MenuBarController, ConnectedPulsesFromPurpleToGreyAndBackEveryThreeSeconds) {
  Tray tray;
  EXPECT_TRUE(sameColour(tray.controller->currentColour(), MenuBarController::grey()));
  EXPECT_FALSE(tray.controller->pulsing());
  tray.source.setPhase("connected");
  EXPECT_TRUE(tray.controller->pulsing());
  EXPECT_TRUE(sameColour(tray.controller->currentColour(), MenuBarController::purple()));
  tray.clock.advance(1500ms);
  EXPECT_TRUE(sameColour(tray.controller->currentColour(), MenuBarController::grey()));
  tray.clock.advance(1500ms);
  EXPECT_TRUE(sameColour(tray.controller->currentColour(), MenuBarController::purple()));
}

TEST(MenuBarController, TheSamePhasePublishedAgainDoesNotRestartThePulse) {
  Tray tray;
  tray.source.setPhase("connected");
  tray.clock.advance(1500ms);
  tray.source.setPhase("connected");
  EXPECT_TRUE(sameColour(tray.controller->currentColour(), MenuBarController::grey()));
}

TEST(MenuBarController, ActiveButUnconnectedPhasesAreGreyWithoutATimer) {
  Tray tray;
  for (const char* phase : {"connecting", "blocked", "reconnecting"}) {
    SCOPED_TRACE(phase);
    tray.source.setPhase(phase);
    EXPECT_FALSE(tray.controller->pulsing());
    EXPECT_TRUE(sameColour(tray.controller->currentColour(), MenuBarController::grey()));
  }
}

TEST(MenuBarController, WithoutAnimationsConnectedIsSolidPurpleUntilTheyComeBack) {
  Tray tray(/*animations=*/false);
  tray.source.setPhase("connected");
  EXPECT_FALSE(tray.controller->pulsing());
  tray.clock.advance(1500ms);
  EXPECT_TRUE(sameColour(tray.controller->currentColour(), MenuBarController::purple()));
  tray.motion->set(true);  // no phase change
  EXPECT_TRUE(tray.controller->pulsing());
  tray.clock.advance(1500ms);
  EXPECT_TRUE(sameColour(tray.controller->currentColour(), MenuBarController::grey()));
}

TEST(MenuBarController, ALanguageChangeAloneRelabelsTooltipAndMenu) {
  Tray tray;
  tray.source.setPhase("connected");
  EXPECT_EQ(tray.controller->toolTip(), "VudedareZOR — Connected");
  tray.source.setLanguage("de");
  EXPECT_EQ(tray.controller->toolTip(), "VudedareZOR — Verbunden");
  EXPECT_EQ(menuTitles(*tray.controller),
            (QStringList{"Verbunden", "VudedareZOR öffnen", "Trennen", "-", "Beenden"}));
}

// Each tick shows a frame drawn once and kept: two periods of ticks show the same icons in the
// same order, and every frame is within one 8-bit level of the exact blend, so no step shows.
TEST(MenuBarController, ThePulsesTicksReuseFramesThatMatchTheExactBlend) {
  Tray tray;
  tray.source.setPhase("connected");
  auto* timer = tray.controller->findChild<QTimer*>();
  ASSERT_TRUE(timer && timer->isActive());
  const QColor grey = MenuBarController::grey();
  const QColor purple = MenuBarController::purple();
  std::vector<qint64> icons;
  for (int tick = 1; tick <= 120; ++tick) {  // two periods of 3 s at 20 ticks a second
    tray.clock.advance(50ms);
    ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection));
    const QIcon icon = tray.controller->item().icon();
    icons.push_back(icon.cacheKey());
    const QImage image = icon.pixmap(64, 64).toImage();
    const QColor shown = image.pixelColor(image.width() / 2, image.height() * 5 / 40);
    const double t = tick * 0.05;
    const double fraction = (std::cos(2.0 * std::numbers::pi * t / 3.0) + 1.0) * 0.5;
    const auto exact = [&](double from, double to) {
      return (from + (to - from) * fraction) * 255;
    };
    SCOPED_TRACE(tick);
    EXPECT_LE(std::abs(shown.red() - exact(grey.redF(), purple.redF())), 1.5);
    EXPECT_LE(std::abs(shown.green() - exact(grey.greenF(), purple.greenF())), 1.5);
    EXPECT_LE(std::abs(shown.blue() - exact(grey.blueF(), purple.blueF())), 1.5);
  }
  for (std::size_t i = 60; i < icons.size(); ++i) EXPECT_EQ(icons[i], icons[i - 60]) << i;
  // Half a period mirrors the other, so a period shows about 30 different frames.
  EXPECT_GE(std::set<qint64>(icons.begin(), icons.end()).size(), 25u);
}

TEST(MenuBarController, TheIconIsTheBrandMarkInTheCurrentColour) {
  Tray tray;
  tray.source.setPhase("connected");
  const QImage icon = tray.controller->item().icon().pixmap(64, 64).toImage();
  ASSERT_FALSE(icon.isNull());
  // The star's body is filled, the bolt inside it and the corners are cut out.
  EXPECT_TRUE(sameColour(icon.pixelColor(icon.width() / 2, icon.height() * 5 / 40),
                         MenuBarController::purple()));
  EXPECT_EQ(icon.pixelColor(icon.width() * 21 / 40, icon.height() * 19 / 40).alpha(), 0);
  EXPECT_EQ(icon.pixelColor(1, 1).alpha(), 0);
}

}  // namespace
}  // namespace vz
