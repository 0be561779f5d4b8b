/*
 * Exercises FileUserDefaults, a JSON store of typed values at one path: its constructor loads the
 * file and each set saves it. The fixture captures the logger's lines so a test can count the
 * errors a single operation reports. The file sits two folders deep in a fresh temporary
 * directory. The tests cover values that survive a restart, a file that does not parse and is set
 * aside, saves that cannot reach the disk, where values stay in memory for the run, and the
 * removal of temporary files an interrupted save leaves behind.
 */
#include "app/platform/file_user_defaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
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
  // Declared after lines, so lines exists before the capture starts and outlives it.
  Logger::CaptureGuard capture{[this](const Logger::Line& line) { lines.push_back(line); }};
};

TEST_F(FileUserDefaultsTest, ValuesSurviveARestartAndForeignKeysAreKept) {
  writeTestFile(file, R"({"other": [1, 2], "language": 7})");
  {
    FileUserDefaults defaults(file);
    // A value of the wrong JSON type reads as absent, here a number under a string key. The set
    // below replaces it.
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
  // A key this code never sets is written back untouched.
  EXPECT_EQ(json["other"], nlohmann::json::array({1, 2}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(FileUserDefaultsTest, AnUnreadableFileReadsAsEmptyAndIsKeptAside) {
  // None of these is a JSON object: a cut-off object, an array, nothing at all, and two raw bytes.
  const char* const contents[] = {"{\"language\": \"de\"", "[\"language\"]", "", "\xff\xfe"};
  for (const char* bad : contents) {
    // Clears the previous round's saved file and kept copy, so each round starts from the bad file
    // alone.
    std::filesystem::remove_all(dir.path() / "config");
    writeTestFile(file, bad);
    lines.clear();
    FileUserDefaults defaults(file);
    EXPECT_EQ(defaults.string("language"), std::nullopt) << bad;
    EXPECT_EQ(readTestFile(file.string() + ".corrupt"), bad);
    // Exactly one error is logged for the file that was set aside.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Logger::Level::error);
    defaults.setString("language", "es");
    EXPECT_EQ(readTestFile(file.string() + ".corrupt"), bad) << "the kept copy is not touched";
    EXPECT_EQ(FileUserDefaults(file).string("language"), "es");
  }
}

TEST_F(FileUserDefaultsTest, AFolderInThePlaceOfTheFileIsNeverReplaced) {
  // The test expects this folder to stay, with the older .corrupt file untouched.
  std::filesystem::create_directories(file);
  writeTestFile(file.string() + ".corrupt", "older");  // a folder cannot replace a file
  FileUserDefaults defaults(file);
  defaults.setString("language", "de");
  EXPECT_EQ(defaults.string("language"), "de");  // kept in memory for the run
  EXPECT_TRUE(std::filesystem::is_directory(file));
  EXPECT_EQ(readTestFile(file.string() + ".corrupt"), "older");
}

TEST_F(FileUserDefaultsTest, AWriteThatFailsKeepsTheValueInMemory) {
  // A regular file named config stops the save from creating the folders above the file.
  writeTestFile(dir.path() / "config", "a file where the folder should be");
  FileUserDefaults defaults(file);
  // Clears whatever construction logged, so only the save's line is counted.
  lines.clear();
  defaults.setBoolean("launchAtLoginConfigured", true);
  EXPECT_EQ(defaults.boolean("launchAtLoginConfigured"), true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Logger::Level::error);
}

TEST_F(FileUserDefaultsTest, LeftoversOfInterruptedSavesAreRemovedAtStart) {
  writeTestFile(file, R"({"language": "de"})");
  const auto folder = file.parent_path();
  // As a run killed during a save leaves it: mkstemp names files as the save does.
  std::string killed = (folder / ".defaults.json.XXXXXX").string();
  // The leftover gets the same name shape the cleanup looks for: the dotted file name plus six
  // generated characters.
  const int killedFd = ::mkstemp(killed.data());
  ASSERT_GE(killedFd, 0);
  ::close(killedFd);
  writeTestFile(folder / ".defaults.json.Ab12Cd", "{\"language\": \"e");

  struct Row {
    const char* name;
    std::filesystem::path path;
  };
  // Each row differs from a removable leftover in one respect: a suffix that is not exactly six
  // letters or digits, another file's prefix, no leading dot, another folder, not a regular file,
  // held by a lock, or another owner.
  const Row kept[] = {
      {"five characters", folder / ".defaults.json.Ab12C"},
      {"seven characters", folder / ".defaults.json.Ab12Cd7"},
      {"not a letter or digit", folder / ".defaults.json.Ab-2Cd"},
      {"another file's", folder / ".other.json.Ab12Cd"},
      {"no leading dot", folder / "defaults.json.Ab12Cd"},
      {"another folder", dir.path() / "config" / ".defaults.json.Ab12Cd"},
      {"a folder", folder / ".defaults.json.Dir123"},
      {"a link", folder / ".defaults.json.Lnk123"},
      {"a save in progress", folder / ".defaults.json.Lck123"},
      {"another user's", folder / ".defaults.json.Usr123"},
  };
  for (const auto& row : kept) writeTestFile(row.path, "x");
  std::filesystem::remove(folder / ".defaults.json.Dir123");
  std::filesystem::create_directory(folder / ".defaults.json.Dir123");
  writeTestFile(dir.path() / "outside", "not ours to remove");
  std::filesystem::remove(folder / ".defaults.json.Lnk123");
  std::filesystem::create_symlink(dir.path() / "outside", folder / ".defaults.json.Lnk123");
  // The exclusive flock held here stands for a save that is still running.
  const int saving = ::open((folder / ".defaults.json.Lck123").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(saving, 0);
  ASSERT_EQ(::flock(saving, LOCK_EX), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((folder / ".defaults.json.Usr123").c_str(), 65534, 65534), 0);
  } else {
    std::cout << "[ SKIPPED ROW ] another user's: only root can make another user's file\n";
  }

  FileUserDefaults defaults(file);
  EXPECT_EQ(defaults.string("language"), "de");
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_FALSE(std::filesystem::exists(folder / ".defaults.json.Ab12Cd"));
  for (const auto& row : kept) {
    // symlink_status looks at the link itself, so a kept link counts apart from its target.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(row.path))) << row.name;
  }
  EXPECT_EQ(readTestFile(dir.path() / "outside"), "not ours to remove");
  ::close(saving);
}

TEST_F(FileUserDefaultsTest, StandardPathFollowsTheXdgConfigHome) {
  {
    ScopedEnvironment config("XDG_CONFIG_HOME", "/tmp/cfg");
    // An absolute XDG_CONFIG_HOME is used as the configuration root.
    EXPECT_EQ(FileUserDefaults::standardPath(), "/tmp/cfg/vudedarezor/defaults.json");
  }
  for (const std::optional<std::string>& config :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative")}) {
    // Unset, empty and relative values all fall back to .config under HOME.
    ScopedEnvironment unset("XDG_CONFIG_HOME", config);
    ScopedEnvironment home("HOME", "/home/anna");
    EXPECT_EQ(FileUserDefaults::standardPath(), "/home/anna/.config/vudedarezor/defaults.json");
  }
}

}  // namespace
}  // namespace vz
