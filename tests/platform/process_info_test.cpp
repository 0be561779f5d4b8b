/*
 * Tests ProcessInfo's static queries: the ordered language list taken from the locale variables,
 * the host name read from a machine-info file, and the arguments main stores.
 */
#include "app/platform/process_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temporary_directory.h"

namespace vz {
namespace {

using Languages = std::vector<std::string>;

TEST(ProcessInfoTest, PreferredLanguagesFromTheLocaleVariables) {
  struct Row {
    const char* name;
    // Filled in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG, as the rows below use them.
    ProcessInfo::LocaleVariables variables;
    Languages expected;
  };
  // Tags drop the encoding and modifier and join their parts with hyphens, so de_AT.UTF-8@euro
  // becomes de-AT. LANGUAGE's entries come first, then only the first non-empty of LC_ALL,
  // LC_MESSAGES and LANG. C.UTF-8 in LC_ALL adds nothing yet still hides LANG's de.
  const Row rows[] = {
      {"nothing set", {}, {}},
      {"LANG only", {"", "", "", "de_AT.UTF-8@euro"}, {"de-AT"}},
      {"LANGUAGE list first",
       {"es:fr_FR:en", "", "", "de_DE.UTF-8"},
       {"es", "fr-FR", "en", "de-DE"}},
      {"LC_ALL wins over the later ones", {"", "fr_FR", "es_ES", "de_DE"}, {"fr-FR"}},
      {"LC_MESSAGES wins over LANG", {"", "", "es_ES.UTF-8", "de_DE"}, {"es-ES"}},
      {"C and POSIX name no language", {"C:POSIX", "C.UTF-8", "", "de"}, {}},
      {"empty list entries are skipped", {"::de::", "", "", ""}, {"de"}},
      {"duplicates dropped", {"de_DE:de_DE.UTF-8", "", "", "de_DE.ISO-8859-1"}, {"de-DE"}},
      {"modifier without encoding", {"", "", "", "sr_RS@latin"}, {"sr-RS"}},
      {"script subtag kept", {"zh_Hans_CN", "", "", ""}, {"zh-Hans-CN"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ProcessInfo::preferredLanguages(row.variables), row.expected) << row.name;
  }
}

TEST(ProcessInfoTest, PreferredLanguagesReadTheEnvironment) {
  ScopedEnvironment language("LANGUAGE", "es");
  ScopedEnvironment all("LC_ALL", std::nullopt);
  // An empty LC_MESSAGES counts as unset, so LANG adds de-DE after LANGUAGE's es.
  ScopedEnvironment messages("LC_MESSAGES", "");
  ScopedEnvironment lang("LANG", "de_DE.UTF-8");
  EXPECT_EQ(ProcessInfo::preferredLanguages(), (Languages{"es", "de-DE"}));
}

TEST(ProcessInfoTest, HostNamePrefersThePrettyName) {
  TemporaryDirectory dir;
  const auto info = dir.path() / "machine-info";
  char system[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even if it is
  // cut short.
  ASSERT_EQ(::gethostname(system, sizeof system - 1), 0);
  struct Row {
    const char* contents;
    std::string expected;
  };
  // Values follow shell quoting and the last assignment wins. A comment, an empty value or no
  // entry falls back to the system host name.
  const Row rows[] = {
      {"PRETTY_HOSTNAME=\"Anna's Laptop\"\n", "Anna's Laptop"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME='Büro \"PC\"'\n", "Büro \"PC\""},
      {"PRETTY_HOSTNAME=Plain\\ Name\n", "Plain Name"},
      {"PRETTY_HOSTNAME=\"a \\\"quoted\\\" \\\\ \\$name\"\n", "a \"quoted\" \\ $name"},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
      {"# PRETTY_HOSTNAME=commented\n", system},
      {"PRETTY_HOSTNAME=\n", system},
      {"ICON_NAME=computer\n", system},
  };
  for (const Row& row : rows) {
    writeTestFile(info, row.contents);
    EXPECT_EQ(ProcessInfo::hostName(info), row.expected) << row.contents;
  }
  EXPECT_EQ(ProcessInfo::hostName(dir.path() / "missing"), system);
}

TEST(ProcessInfoTest, ArgumentsAreWhatMainSet) {
  ProcessInfo::setArguments({"vudedarezor", "--login-item"});
  EXPECT_EQ(ProcessInfo::arguments(), (Languages{"vudedarezor", "--login-item"}));
}

}  // namespace
}  // namespace vz
