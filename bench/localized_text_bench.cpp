// One localized-text lookup as the model makes it (find the language folder, then the text in its
// 100-entry table), beside gettext's lookup in the same table for scale.
#include <benchmark/benchmark.h>
#include <libintl.h>
#include <stdlib.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/platform/bundle.h"
#include "tests/support/mo_writer.h"
#include "tests/support/temporary_directory.h"

namespace {

constexpr const char* kDomain = "vzbench";

class Resources {
 public:
  Resources() {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 100; ++i) {
      entries.emplace_back("key" + std::to_string(i),
                           "A translated text of ordinary length, number " + std::to_string(i));
    }
    const std::string table = vz::makeMOFile(entries);
    vz::writeTestFile(dir_.path() / "de.lproj" / "Localizable.mo", table);
    ::setenv("VUDEDAREZOR_RESOURCES", dir_.path().c_str(), 1);
    // gettext's layout for the same table; LANGUAGE counts only outside the plain C locale.
    vz::writeTestFile(dir_.path() / "de" / "LC_MESSAGES" / (std::string(kDomain) + ".mo"), table);
    std::setlocale(LC_ALL, "C.UTF-8");
    ::setenv("LANGUAGE", "de", 1);
    ::bindtextdomain(kDomain, dir_.path().c_str());
    // A few keys are missing, as server problem codes often are.
    for (int i = 0; i < 120; ++i) keys.push_back("key" + std::to_string(i));
  }

  std::vector<std::string> keys;

 private:
  vz::TemporaryDirectory dir_;
};

Resources& resources() {
  static Resources instance;
  return instance;
}

void BM_LocalizedText(benchmark::State& state) {
  const auto& keys = resources().keys;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& key = keys[i++ % keys.size()];
    const auto lproj = vz::Bundle::pathForResource("de", "lproj");
    std::string text = lproj ? vz::Bundle::localizedString(*lproj, key) : key;
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LocalizedText);

void BM_Dgettext(benchmark::State& state) {
  const auto& keys = resources().keys;
  if (std::strcmp(::dgettext(kDomain, "key1"), "key1") == 0) {
    state.SkipWithError("gettext found no table (no C.UTF-8 locale?)");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& key = keys[i++ % keys.size()];
    std::string text = ::dgettext(kDomain, key.c_str());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Dgettext);

}  // namespace

BENCHMARK_MAIN();
