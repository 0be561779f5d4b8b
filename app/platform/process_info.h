// What the process knows about itself and its host: arguments, preferred languages, host name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz {

namespace ProcessInfo {

/// The process's arguments, the program name first. Set once by `main`; empty until then.
const std::vector<std::string>& arguments();
void setArguments(std::vector<std::string> arguments);

/// The user's preferred languages, most preferred first, as codes like "de-AT": LANGUAGE
/// (colon-separated), then LC_ALL, LC_MESSAGES, LANG; encodings and modifiers stripped; "C" and
/// "POSIX" name no language.
std::vector<std::string> preferredLanguages();

/// The locale variables that `preferredLanguages` reads (empty when unset).
struct LocaleVariables {
  std::string language;
  std::string lcAll;
  std::string lcMessages;
  std::string lang;
};
/// `preferredLanguages` on the given variables: the entries of LANGUAGE, then the first set one
/// of LC_ALL, LC_MESSAGES and LANG; each stripped of encoding and modifier, "_" turned into
/// "-"; duplicates dropped.
std::vector<std::string> preferredLanguages(const LocaleVariables& environment);

/// The language of one locale name ("de_AT.UTF-8@euro" gives "de-AT"); none for "C", "POSIX"
/// and an empty name.
std::optional<std::string> languageOfLocale(std::string_view locale);

/// The pretty host name from /etc/machine-info (PRETTY_HOSTNAME), else gethostname; empty when
/// neither gives one.
std::string hostName();
/// `hostName` with the machine information read from `machineInfo` (tests).
std::string hostName(const std::filesystem::path& machineInfo);

}  // namespace ProcessInfo

}  // namespace vz
