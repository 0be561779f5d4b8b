#include "app/ui/animation_preference.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "tests/ui/qt_test_app.h"

namespace vz {
namespace {

// The desktop's setting on GSettings' in-memory backend: another client's change reaches the
// preference through the main loop, as a change from the desktop's settings panel does.
TEST(AnimationPreference, FollowsTheDesktopSettingAsItChanges) {
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
             : nullptr;
  if (!schema) GTEST_SKIP() << "GNOME's interface settings schema is not installed";
  g_settings_schema_unref(schema);
  test::qtApp();

  auto preference = AnimationPreference::desktop();
  int changes = 0;
  preference->setChangeHandler([&] { ++changes; });
  EXPECT_TRUE(preference->animationsEnabled());

  GSettings* panel = g_settings_new("org.gnome.desktop.interface");
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    const int before = changes;
    g_settings_set_boolean(panel, "enable-animations", enabled);
    EXPECT_TRUE(test::runQtUntil([&] { return changes > before; }));
    EXPECT_EQ(preference->animationsEnabled(), enabled);
  }
  g_object_unref(panel);
}

}  // namespace
}  // namespace vz
