// Whether the desktop wants animations: the stand-in for the system's reduce-motion setting.
#pragma once

#include <functional>
#include <memory>

namespace vz {

/// Read on the GUI thread; the change handler runs there too.
class AnimationPreference {
 public:
  virtual ~AnimationPreference() = default;

  virtual bool animationsEnabled() const = 0;

  /// `onChange` runs after the setting changed. One handler; a new one replaces the old.
  virtual void setChangeHandler(std::function<void()> onChange) = 0;

  /// GNOME's `org.gnome.desktop.interface enable-animations` through GSettings when that
  /// schema is installed; otherwise animations are on and never change.
  static std::unique_ptr<AnimationPreference> desktop();
};

/// A preference that changes only when told (tests, desktops without the setting).
class FixedAnimationPreference final : public AnimationPreference {
 public:
  explicit FixedAnimationPreference(bool enabled = true) : enabled_(enabled) {}

  bool animationsEnabled() const override { return enabled_; }
  void setChangeHandler(std::function<void()> onChange) override {
    onChange_ = std::move(onChange);
  }

  void set(bool enabled) {
    enabled_ = enabled;
    if (onChange_) onChange_();
  }

 private:
  bool enabled_;
  std::function<void()> onChange_;
};

}  // namespace vz
