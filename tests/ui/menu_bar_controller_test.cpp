#include "app/ui/menu_bar_controller.h"

#include <gtest/gtest.h>

#include <QAction>

#include "tests/ui/ui_fixture.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using test::ScriptedSource;

QStringList menuTitles(MenuBarController& controller) {
  controller.rebuildMenu();
  QStringList titles;
  for (QAction* action : controller.menu().actions()) {
    titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
  }
  return titles;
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
  tray.controller->rebuildMenu();
  const auto actions = tray.controller->menu().actions();
  actions[1]->trigger();
  EXPECT_EQ(tray.shown, 1);
  actions[2]->trigger();
  EXPECT_EQ(tray.source.phase(), "disconnected");
  tray.controller->rebuildMenu();
  tray.controller->menu().actions().back()->trigger();
  EXPECT_EQ(tray.quits, 1);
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
