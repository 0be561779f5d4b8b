// The UI language the user picked inside the application, independent of the system's.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz {

namespace AppLanguage {

/// The supported codes in the picker's order; "en" is also the fallback.
inline constexpr std::array<std::string_view, 3> supported{"en", "de", "es"};

/// The saved code when it names a supported language, else the first supported one of
/// `preferred` (each normalised to its first subtag, lower case), else "en".
std::string resolve(const std::optional<std::string>& saved,
                    const std::vector<std::string>& preferred);

}  // namespace AppLanguage

}  // namespace vz
