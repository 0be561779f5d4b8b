#include "app/platform/file_user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/platform/logger.h"
#include "tests/support/temporary_directory.h"

namespace vz {
namespace {

class FileUserDefaultsTest : public ::testing::Test {
 protected:
  TemporaryDirectory dir;
  std::filesystem::path file = dir.path() / "config" / "vudedarezor" / "defaults.json";
  std::vector<Logger::Line> lines;
  Logger::CaptureGuard capture{[this](const Logger::Line& line) { lines.push_back(line); }};
};

TEST_F(FileUserDefaultsTest, ValuesSurviveARestartAndForeignKeysAreKept) {
  writeTestFile(file, R"({"other": [1, 2], "language": 7})");
  {
    FileUserDefaults defaults(file);
    EXPECT_EQ(defaults.string("language"), std::nullopt);  // of another type
    defaults.setString("language", "de");
    defaults.setBoolean("launchAtLoginConfigured", true);
  }
  FileUserDefaults reopened(file);
  EXPECT_EQ(reopened.string("language"), "de");
  EXPECT_EQ(reopened.boolean("launchAtLoginConfigured"), true);
  EXPECT_EQ(reopened.boolean("language"), std::nullopt);
  EXPECT_EQ(reopened.string("missing"), std::nullopt);
  const auto json = nlohmann::json::parse(readTestFile(file));
  EXPECT_EQ(json["other"], nlohmann::json::array({1, 2}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(FileUserDefaultsTest, AnUnreadableFileReadsAsEmptyAndIsKeptAside) {
  const char* const contents[] = {"{\"language\": \"de\"", "[\"language\"]", "", "\xff\xfe"};
  for (const char* bad : contents) {
    std::filesystem::remove_all(dir.path() / "config");
    writeTestFile(file, bad);
    lines.clear();
    FileUserDefaults defaults(file);
    EXPECT_EQ(defaults.string("language"), std::nullopt) << bad;
    EXPECT_EQ(readTestFile(file.string() + ".corrupt"), bad);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Logger::Level::error);
    defaults.setString("language", "es");
    EXPECT_EQ(readTestFile(file.string() + ".corrupt"), bad) << "the kept copy is not touched";
    EXPECT_EQ(FileUserDefaults(file).string("language"), "es");
  }
}

TEST_F(FileUserDefaultsTest, AFolderInThePlaceOfTheFileIsNeverReplaced) {
  std::filesystem::create_directories(file);
  writeTestFile(file.string() + ".corrupt", "older");  // a folder cannot replace a file
  FileUserDefaults defaults(file);
  defaults.setString("language", "de");
  EXPECT_EQ(defaults.string("language"), "de");  // kept in memory for the run
  EXPECT_TRUE(std::filesystem::is_directory(file));
  EXPECT_EQ(readTestFile(file.string() + ".corrupt"), "older");
}

TEST_F(FileUserDefaultsTest, AWriteThatFailsKeepsTheValueInMemory) {
  writeTestFile(dir.path() / "config", "a file where the folder should be");
  FileUserDefaults defaults(file);
  lines.clear();
  defaults.setBoolean("launchAtLoginConfigured", true);
  EXPECT_EQ(defaults.boolean("launchAtLoginConfigured"), true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Logger::Level::error);
}

TEST_F(FileUserDefaultsTest, StandardPathFollowsTheXdgConfigHome) {
  {
    ScopedEnvironment config("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(FileUserDefaults::standardPath(), "/tmp/cfg/vudedarezor/defaults.json");
  }
  for (const std::optional<std::string>& config :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative")}) {
    ScopedEnvironment unset("XDG_CONFIG_HOME", config);
    ScopedEnvironment home("HOME", "/home/anna");
    EXPECT_EQ(FileUserDefaults::standardPath(), "/home/anna/.config/vudedarezor/defaults.json");
  }
}

}  // namespace
}  // namespace vz
