// The installed application's activation settings. Kept apart from the activation itself so
// that its tests link without the resource bundle.
#include "app/platform/bundle.h"
#include "app/system/extension_activation.h"

namespace vz {

ActivationSettings ActivationSettings::fromBundle() {
  ActivationSettings settings;
  settings.useSystemExtension = []() -> std::optional<bool> {
    const auto path = Bundle::pathForResource("Info", "json");
    if (!path) return std::nullopt;
    return readUseSystemExtension(*path);
  };
  settings.executablePath = &currentExecutablePath;
  return settings;
}

}  // namespace vz
