// One localized-text lookup as the model makes it, nothing cached: find the language folder,
// read its 100-entry table from disk, check it and look the key up.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/platform/bundle.h"
#include "tests/support/mo_writer.h"
#include "tests/support/temporary_directory.h"

namespace {

class Resources {
 public:
  Resources() {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 100; ++i) {
      entries.emplace_back("key" + std::to_string(i),
                           "A translated text of ordinary length, number " + std::to_string(i));
    }
    vz::writeTestFile(dir_.path() / "de.lproj" / "Localizable.mo", vz::makeMOFile(entries));
    ::setenv("VUDEDAREZOR_RESOURCES", dir_.path().c_str(), 1);
  }

 private:
  vz::TemporaryDirectory dir_;
};

void BM_LocalizedText(benchmark::State& state) {
  static Resources resources;
  int i = 0;
  for (auto _ : state) {
    const std::string key = "key" + std::to_string(i++ % 120);  // a few keys are missing
    const auto lproj = vz::Bundle::pathForResource("de", "lproj");
    std::string text = lproj ? vz::Bundle::localizedString(*lproj, key) : key;
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LocalizedText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
