// The window's bridge over the real application model, in preview mode.
#include "app/ui/app_model_source.h"

#include <gtest/gtest.h>

#include "app/platform/process_info.h"
#include "app/platform/user_defaults.h"
#include "app/ui/model_bridge.h"
#include "app/ui/preview_collaborators.h"
#include "core/async/manual_executor.h"
#include "core/async/task_handle.h"
#include "tests/support/in_memory_user_defaults.h"
#include "tests/ui/qt_test_app.h"

namespace vz {
namespace {

// The standard defaults and the process arguments are set before the model is made, so it is built
// with them.
struct PreviewModel {
  explicit PreviewModel(std::vector<std::string> arguments) {
    test::qtApp();
    UserDefaults::setStandard(defaults);
    ProcessInfo::setArguments(std::move(arguments));
    AppModel::Collaborators collaborators;
    collaborators.executor = &executor;
    collaborators.tunnel = PreviewCollaborators::tunnel();
    collaborators.auth = PreviewCollaborators::authentication();
    collaborators.transport = PreviewCollaborators::transport();
    model = AppModel::make(std::move(collaborators));
    source = std::make_unique<AppModelSource>(model);
    bridge = std::make_unique<ModelBridge>(*source, executor);
  }
  // Teardown runs in reverse order of creation. runUntilIdle then drains work queued by the
  // teardown, and clearing the standard defaults keeps later tests from sharing this instance.
  ~PreviewModel() {
    bridge.reset();
    source.reset();
    model.reset();
    executor.runUntilIdle();
    UserDefaults::setStandard(nullptr);
  }

  ManualExecutor executor;
  std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
  std::shared_ptr<AppModel> model;
  std::unique_ptr<AppModelSource> source;
  std::unique_ptr<ModelBridge> bridge;
};

TEST(AppModelSource, TheBridgeShowsTheModelsPreviewAndItsTexts) {
  // "--connected" and "--language de" choose the model's preview state and its German texts.
  PreviewModel preview({"vudedarezor", "--preview", "--connected", "--language", "de"});
  int phaseSignals = 0;
  QObject::connect(preview.bridge.get(), &ModelBridge::phaseChanged, [&] { ++phaseSignals; });
  // start is called through the bridge's source, so the phaseChanged count shows the change
  // reached the bridge.
  preview.bridge->source().start();
  EXPECT_GE(phaseSignals, 1);
  EXPECT_TRUE(preview.bridge->preview());
  EXPECT_EQ(preview.bridge->phase(), "connected");
  EXPECT_TRUE(preview.bridge->hasCustomer());
  EXPECT_EQ(preview.bridge->receivedText(), "4.1 MB");
  EXPECT_EQ(preview.bridge->language(), "de");
  EXPECT_EQ(preview.bridge->activePlanName(), "VudedareZOR Tavix");
  EXPECT_EQ(preview.bridge->locations()->count(), 2);
  // The German table, read through the model; English once the language changes.
  const QString german = preview.bridge->localizedText("connect");
  // The language is set on the model, not through the bridge, to check that the bridge follows the
  // model.
  preview.model->language = "en";
  EXPECT_EQ(preview.bridge->language(), "en");
  EXPECT_NE(german, "connect");
  EXPECT_NE(german, preview.bridge->localizedText("connect"));
  EXPECT_FALSE(preview.bridge->loginItemEnabled()) << "no login-item controller given";
}

TEST(AppModelSource, TheWindowsActionsAndSettersReachTheModel) {
  PreviewModel preview({"vudedarezor", "--preview"});
  ModelBridge& bridge = *preview.bridge;
  bridge.source().start();
  bridge.connectTunnel();
  EXPECT_EQ(*preview.model->phase, AppModel::Phase::connected);
  bridge.disconnectTunnel();
  EXPECT_EQ(bridge.phase(), "disconnected");
  bridge.setSelectedLocation("us");
  EXPECT_EQ(*preview.model->selectedLocation, "us");
  EXPECT_EQ(bridge.selectedLocation(), "us");
  bridge.setLanguage("es");
  EXPECT_EQ(*preview.model->language, "es");
  // A language set in preview mode is not stored in the standard defaults.
  EXPECT_FALSE(preview.defaults->string("language")) << "preview stores no language";
  preview.model->errorKey = std::string("networkError");
  EXPECT_TRUE(bridge.hasError());
  bridge.dismissError();
  EXPECT_FALSE(preview.model->errorKey->has_value());
  // Sign-out completes only once the executor has run, unlike the actions above, which take effect
  // at once.
  bridge.signOut();
  preview.executor.runUntilIdle();
  EXPECT_FALSE(bridge.hasCustomer());
  EXPECT_EQ(bridge.phase(), "signedOut");
}

TEST(AppModelSource, QuitInPreviewSignsOutWithoutTheTunnel) {
  PreviewModel preview({"vudedarezor", "--preview", "--connected"});
  preview.source->start();
  // prepareForQuit returns a task. It runs only on the manual executor, so it is spawned there and
  // the executor is drained.
  auto quit = spawn(preview.executor, preview.source->prepareForQuit());
  preview.executor.runUntilIdle();
  ASSERT_TRUE(quit.isDone());
  // quit.result() is read only after isDone has been confirmed.
  quit.result();
  EXPECT_FALSE(preview.bridge->hasCustomer());
}

}  // namespace
}  // namespace vz
