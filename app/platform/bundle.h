// The application's read-only resources: language tables, Info.json, icons. Found next to the
// executable in the build tree, else under <prefix>/share/vudedarezor; VUDEDAREZOR_RESOURCES
// overrides both (tests).
#pragma once

#include <chrono>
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
/// `key` itself when the table lacks it or cannot be read. Keeps each table it parsed and reads
/// it again only when the file is replaced or its size or modification time changes.
std::string localizedString(const std::filesystem::path& lproj, const std::string& key);

/// How long the answers above stand before the files behind them are looked at again: whether a
/// resource exists, and whether a table changed. One second; tests that rewrite files set zero.
void setCheckInterval(std::chrono::nanoseconds interval);

}  // namespace Bundle

}  // namespace vz
