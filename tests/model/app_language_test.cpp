/*
 * Checks AppLanguage's supported codes and its resolve rule. A saved code wins when supported,
 * else the first supported system language, else English. Only the first subtag counts, in any
 * case, with '-' or '_' as separator.
 */
#include "app/model/app_language.h"

#include <gtest/gtest.h>

namespace vz {
namespace {

TEST(AppLanguageTest, SupportedCodesInPickerOrder) {
  EXPECT_EQ(AppLanguage::supported[0], "en");
  EXPECT_EQ(AppLanguage::supported[1], "de");
  EXPECT_EQ(AppLanguage::supported[2], "es");
}

// For example, "x-de" gives "x" and "deu" stays "deu", so neither matches "de".
TEST(AppLanguageTest, ResolveTakesTheSavedCodeThenTheSystemsThenEnglish) {
  struct Row {
    const char* name;
    std::optional<std::string> saved;
    std::vector<std::string> preferred;
    std::string expected;
  };
  const Row rows[] = {
      {"saved wins over the system", "de", {"en-US"}, "de"},
      {"first supported system language", std::nullopt, {"fr-FR", "es-ES", "de-DE"}, "es"},
      {"no supported system language", std::nullopt, {"fr-FR"}, "en"},
      {"no system languages", std::nullopt, {}, "en"},
      {"unsupported saved code is skipped", "pt_BR", {"de-DE"}, "de"},
      {"saved code in capitals", "ES", {"de"}, "es"},
      {"saved with region and underscore", "de_AT", {"es"}, "de"},
      {"empty saved code", "", {"de-CH"}, "de"},
      {"saved lone dash", "-", {"es"}, "es"},
      {"saved dashes only", "--_", {}, "en"},
      {"leading dash", std::nullopt, {"-es"}, "es"},
      {"mixed case with region", std::nullopt, {"EN-us"}, "en"},
      {"script and region", std::nullopt, {"zh-Hans-CN", "de_AT"}, "de"},
      {"empty and dash entries", std::nullopt, {"", "-", "es"}, "es"},
      {"only the first subtag counts", std::nullopt, {"x-de", "es"}, "es"},
      {"no prefix matching", std::nullopt, {"deu", "english"}, "en"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(AppLanguage::resolve(row.saved, row.preferred), row.expected) << row.name;
  }
}

// Mixed-case inputs must come back unchanged after resolve.
TEST(AppLanguageTest, ResolveChangesNoInput) {
  const std::optional<std::string> saved = "DE_at";
  const std::vector<std::string> preferred = {"ES-es"};
  EXPECT_EQ(AppLanguage::resolve(saved, preferred), "de");
  EXPECT_EQ(saved, "DE_at");
  EXPECT_EQ(preferred, std::vector<std::string>{"ES-es"});
}

}  // namespace
}  // namespace vz
