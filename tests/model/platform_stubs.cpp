// TEMPORARY stand-ins for the platform layer's definitions that the model links against
// (standard user defaults, process information, resource bundle, language resolution), for the
// model's tests only, until the platform library provides them. Delete this file then; nothing
// else needs to change. They follow the declared contracts closely enough for these tests.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "app/model/app_language.h"
#include "app/platform/bundle.h"
#include "app/platform/process_info.h"
#include "app/platform/user_defaults.h"

namespace vz {

namespace {

// The fallback standard defaults: two maps with no write counter, used only when no defaults were
// installed.
class MemoryDefaults final : public UserDefaults {
 public:
  std::optional<std::string> string(const std::string& key) const override {
    const auto it = strings_.find(key);
    return it == strings_.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<bool> boolean(const std::string& key) const override {
    const auto it = booleans_.find(key);
    return it == booleans_.end() ? std::nullopt : std::optional(it->second);
  }
  void setString(const std::string& key, const std::string& value) override {
    strings_[key] = value;
  }
  void setBoolean(const std::string& key, bool value) override { booleans_[key] = value; }

 private:
  std::map<std::string, std::string> strings_;
  std::map<std::string, bool> booleans_;
};

// Function-local statics hold the process-wide defaults and arguments, created on first use.
std::shared_ptr<UserDefaults>& standardDefaults() {
  static std::shared_ptr<UserDefaults> defaults;
  return defaults;
}

std::vector<std::string>& storedArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

// Underscores become hyphens, the first non-empty segment is kept and lowercased: "pt_BR" gives
// "pt", "-DE" gives "de".
std::string normalise(std::string code) {
  std::replace(code.begin(), code.end(), '_', '-');
  std::string first;
  std::istringstream pieces(code);
  for (std::string piece; std::getline(pieces, piece, '-');) {
    if (!piece.empty()) {
      first = piece;
      break;
    }
  }
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return first;
}

std::uint32_t readWord(const std::string& data, std::size_t offset) {
  std::uint32_t word = 0;
  // Throws std::out_of_range when the four bytes would pass the end; the word is read in host byte
  // order.
  if (offset + 4 > data.size()) throw std::out_of_range("mo");
  std::memcpy(&word, data.data() + offset, 4);
  return word;
}

std::string readString(const std::string& data, std::size_t table, std::uint32_t index) {
  // Each table entry is 8 bytes, a length then an offset, so entry i starts at table + 8 * i; a
  // string reaching past the data throws.
  const std::uint32_t length = readWord(data, table + 8 * index);
  const std::uint32_t offset = readWord(data, table + 8 * index + 4);
  if (std::size_t(offset) + length > data.size()) throw std::out_of_range("mo");
  return data.substr(offset, length);
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  // Creates an in-memory instance on first use, and again after setStandard(nullptr).
  if (!standardDefaults()) standardDefaults() = std::make_shared<MemoryDefaults>();
  return standardDefaults();
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
  standardDefaults() = std::move(defaults);
}

const std::vector<std::string>& ProcessInfo::arguments() { return storedArguments(); }

void ProcessInfo::setArguments(std::vector<std::string> arguments) {
  storedArguments() = std::move(arguments);
}

std::vector<std::string> ProcessInfo::preferredLanguages() {
  std::vector<std::string> out;
  auto add = [&out](std::string code) {
    // Drops any codeset or modifier and uses hyphens: "de_DE.UTF-8" gives "de-DE"; empty, "C" and
    // "POSIX" entries are skipped.
    code = code.substr(0, code.find_first_of(".@"));
    std::replace(code.begin(), code.end(), '_', '-');
    if (!code.empty() && code != "C" && code != "POSIX") out.push_back(code);
  };
  // LANGUAGE's colon-separated list comes first, then LC_ALL, LC_MESSAGES and LANG in that order;
  // duplicates are kept.
  if (const char* list = std::getenv("LANGUAGE")) {
    std::istringstream entries(list);
    for (std::string entry; std::getline(entries, entry, ':');) add(entry);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name)) add(value);
  }
  return out;
}

std::string ProcessInfo::hostName() {
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated; failure gives
  // "".
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::optional<std::filesystem::path> Bundle::resourcesPath() {
  const char* folder = std::getenv("VUDEDAREZOR_RESOURCES");
  if (!folder) return std::nullopt;
  return std::filesystem::path(folder);
}

std::optional<std::filesystem::path> Bundle::pathForResource(const std::string& name,
                                                             const std::string& type) {
  const auto folder = resourcesPath();
  if (!folder) return std::nullopt;
  auto path = *folder / (name + "." + type);
  std::error_code error;
  // A filesystem error while checking counts as a missing resource.
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  return path;
}

std::string Bundle::localizedString(const std::filesystem::path& lproj, const std::string& key) {
  std::ifstream file(lproj / "Localizable.mo", std::ios::binary);
  if (!file) return key;
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  try {
    // A missing file, a first word other than the expected value (for instance a file in the other
    // byte order), an absent key or any out-of-range read all return the key itself.
    if (readWord(data, 0) != 0x950412deu) return key;
    // Words 2, 3 and 4 give the entry count and the offsets of the original and translated string
    // tables, searched in order.
    const std::uint32_t count = readWord(data, 8);
    const std::uint32_t originals = readWord(data, 12);
    const std::uint32_t translations = readWord(data, 16);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (readString(data, originals, i) == key) return readString(data, translations, i);
    }
  } catch (const std::out_of_range&) {
  }
  return key;
}

std::string AppLanguage::resolve(const std::optional<std::string>& saved,
                                 const std::vector<std::string>& preferred) {
  auto supportedCode = [](const std::string& code) {
    const auto n = normalise(code);
    return std::find(supported.begin(), supported.end(), n) != supported.end() ? std::optional(n)
                                                                               : std::nullopt;
  };
  // A supported saved choice wins, then the first supported preferred language, else "en"; e.g.
  // saved "xx" and preferred {"de-AT"} give "de" when "de" is supported.
  if (saved) {
    if (auto code = supportedCode(*saved)) return *code;
  }
  for (const auto& entry : preferred) {
    if (auto code = supportedCode(entry)) return *code;
  }
  return "en";
}

}  // namespace vz
