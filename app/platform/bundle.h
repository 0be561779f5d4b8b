// The application's read-only resources: language tables, Info.json, icons. Found next to the
// executable in the build tree, else under <prefix>/share/vudedarezor; VUDEDAREZOR_RESOURCES
// overrides both (tests).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vz {

namespace Bundle {

/// The resources folder, or none when it cannot be found.
std::optional<std::filesystem::path> resourcesPath();
/// `resourcesPath` as seen from the executable at `executable` (tests).
std::optional<std::filesystem::path> resourcesPath(const std::filesystem::path& executable);

/// The path of the resource `name`.`type` (a file or folder), or none when it does not exist.
std::optional<std::filesystem::path> pathForResource(const std::string& name,
                                                     const std::string& type);

/// The text for `key` in the default table (Localizable.mo) of the language folder `lproj`;
/// `key` itself when the table lacks it or cannot be read. Reads the table on every call.
std::string localizedString(const std::filesystem::path& lproj, const std::string& key);

}  // namespace Bundle

}  // namespace vz
