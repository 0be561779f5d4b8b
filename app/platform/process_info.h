// What the process knows about itself and its host: arguments, preferred languages, host name.
#pragma once

#include <string>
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

/// The pretty host name from /etc/machine-info (PRETTY_HOSTNAME), else gethostname; empty when
/// neither gives one.
std::string hostName();

}  // namespace ProcessInfo

}  // namespace vz
