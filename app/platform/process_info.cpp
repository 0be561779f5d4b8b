/*
 * Answers what the process knows of itself from shared state and the environment. Arguments live
 * in a static vector under a mutex, which main fills. Preferred languages are built by passing
 * each locale variable through languageOfLocale, in order and without duplicates. The host name
 * comes from PRETTY_HOSTNAME, unquoted the way a shell would, and otherwise from gethostname.
 */
#include "app/platform/process_info.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <utility>

namespace vz {
namespace {

std::mutex argumentsMutex;
std::vector<std::string>& storedArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable reads as empty, which preferredLanguages treats the same as unset.
  return value == nullptr ? std::string() : std::string(value);
}

// The value of one shell-style assignment: quotes removed, backslash escapes resolved.
std::string unquote(std::string_view text) {
  // Traced: "Ann's \"PC\"" gives Ann's "PC", and 'a\b' gives a\b unchanged.
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside single quotes nothing is special, backslash included, until the closing quote.
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        out += c;
    } else if (c == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      // Inside double quotes only these characters are escaped; elsewhere any is.
      if (quote == '"' && std::string_view("\"\\$`").find(next) == std::string_view::npos) {
        // A backslash before another character is kept inside double quotes, so "\n" stays the two
        // characters \n.
        out += c;
      }
      out += next;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote == '"' && c == '"') {
      quote = 0;
    } else {
      // A lone trailing backslash also lands here and is kept as is.
      out += c;
    }
  }
  // An unclosed quote is not an error: everything after it is kept.
  return out;
}

}  // namespace

const std::vector<std::string>& ProcessInfo::arguments() {
  std::lock_guard lock(argumentsMutex);
  return storedArguments();
}

void ProcessInfo::setArguments(std::vector<std::string> arguments) {
  std::lock_guard lock(argumentsMutex);
  storedArguments() = std::move(arguments);
}

std::optional<std::string> ProcessInfo::languageOfLocale(std::string_view locale) {
  // find_first_of yields npos when neither mark occurs, and substr then keeps the whole name.
  // "de_AT.UTF-8@euro" cuts to "de_AT", while "@euro" alone cuts to empty and gives none.
  const std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string code(name);
  std::replace(code.begin(), code.end(), '_', '-');
  return code;
}

std::vector<std::string> ProcessInfo::preferredLanguages(const LocaleVariables& environment) {
  std::vector<std::string> languages;
  const auto add = [&](std::string_view locale) {
    auto code = languageOfLocale(locale);
    // A repeated code keeps its first position: LANGUAGE "de_AT:de" with LANG "de_AT.UTF-8" gives
    // de-AT, de.
    if (code && std::find(languages.begin(), languages.end(), *code) == languages.end()) {
      languages.push_back(std::move(*code));
    }
  };
  std::string_view list = environment.language;
  // Empty entries from "de::en" or a trailing colon become empty names, which languageOfLocale
  // rejects.
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    add(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
  }
  // The messages locale is the first of these that is set, as for every other program.
  for (const std::string* locale :
       {&environment.lcAll, &environment.lcMessages, &environment.lang}) {
    // Only the first non-empty variable counts, even when it names no language: LC_ALL=C with
    // LANG=de_DE adds nothing.
    if (!locale->empty()) {
      add(*locale);
      break;
    }
  }
  return languages;
}

std::vector<std::string> ProcessInfo::preferredLanguages() {
  return preferredLanguages(LocaleVariables{variable("LANGUAGE"), variable("LC_ALL"),
                                            variable("LC_MESSAGES"), variable("LANG")});
}

std::string ProcessInfo::hostName(const std::filesystem::path& machineInfo) {
  std::ifstream file(machineInfo);
  std::string pretty;
  // The last PRETTY_HOSTNAME line wins. A missing or unreadable file simply leaves pretty empty.
  for (std::string line; std::getline(file, line);) {
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (line.compare(0, kKey.size(), kKey) == 0) pretty = unquote(line.substr(kKey.size()));
  }
  if (!pretty.empty()) return pretty;
  // The buffer is one byte larger than the size passed, so a NUL stays at the end even if a
  // truncated name comes back unterminated.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string ProcessInfo::hostName() { return hostName("/etc/machine-info"); }

}  // namespace vz
