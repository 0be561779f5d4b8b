#include "app/ui/animation_preference.h"

#include <gio/gio.h>

namespace vz {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "enable-animations";

// Change signals arrive through the GLib main context, which Qt's event loop runs on Linux.
// The value is kept between them: a read goes through dconf's database, and the tray's pulse asks
// on each of its frames.
class GSettingsAnimationPreference final : public AnimationPreference {
 public:
  GSettingsAnimationPreference() : settings_(g_settings_new(kSchema)) {
    handlerId_ = g_signal_connect(settings_, "changed::enable-animations",
                                  G_CALLBACK(&GSettingsAnimationPreference::onChanged), this);
    // GSettings signals a change only of a key read since the handler was connected.
    enabled_ = g_settings_get_boolean(settings_, kKey);
  }
  ~GSettingsAnimationPreference() override {
    g_signal_handler_disconnect(settings_, handlerId_);
    g_object_unref(settings_);
  }

  bool animationsEnabled() const override { return enabled_; }
  void setChangeHandler(std::function<void()> onChange) override {
    onChange_ = std::move(onChange);
  }

 private:
  static void onChanged(GSettings*, gchar*, gpointer self) {
    auto* preference = static_cast<GSettingsAnimationPreference*>(self);
    preference->enabled_ = g_settings_get_boolean(preference->settings_, kKey);
    if (preference->onChange_) preference->onChange_();
  }

  GSettings* settings_;
  gulong handlerId_ = 0;
  bool enabled_ = true;
  std::function<void()> onChange_;
};

}  // namespace

std::unique_ptr<AnimationPreference> AnimationPreference::desktop() {
  // g_settings_new aborts on a missing schema, so look it up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  const bool usable = schema && g_settings_schema_has_key(schema, kKey);
  if (schema) g_settings_schema_unref(schema);
  if (!usable) return std::make_unique<FixedAnimationPreference>(true);
  return std::make_unique<GSettingsAnimationPreference>();
}

}  // namespace vz
