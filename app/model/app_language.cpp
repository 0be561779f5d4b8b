#include "app/model/app_language.h"

#include <algorithm>

namespace vz {
namespace {

// The first subtag, lower-cased: "de_AT" gives "de", "-es" gives "es", "--" gives "".
std::string normalise(std::string_view code) {
  std::string piece;
  for (const char c : code) {
    if (c == '-' || c == '_') {
      if (!piece.empty()) break;
      continue;
    }
    // ASCII only: the process locale must not change what a code means.
    piece += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return piece;
}

bool isSupported(const std::string& code) {
  return std::find(AppLanguage::supported.begin(), AppLanguage::supported.end(), code) !=
         AppLanguage::supported.end();
}

}  // namespace

std::string AppLanguage::resolve(const std::optional<std::string>& saved,
                                 const std::vector<std::string>& preferred) {
  if (saved) {
    if (std::string code = normalise(*saved); isSupported(code)) return code;
  }
  for (const std::string& entry : preferred) {
    if (std::string code = normalise(entry); isSupported(code)) return code;
  }
  return "en";
}

}  // namespace vz
