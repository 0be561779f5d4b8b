// These tests talk to a real Secret Service. They run only under
// tests/support/with_secret_service.sh, which provides a private, throwaway keyring; started any
// other way they skip, so they never reach a developer's own keyring.
#include "core/keychain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/client_error.h"

namespace vz {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string secretServiceMode() {
  const char* mode = std::getenv("VZ_SECRET_SERVICE");
  return mode ? mode : "";
}

// Every item of (service, account) in any collection, seen through libsecret directly rather
// than through the store under test.
std::vector<SecretItem*> itemsOf(const std::string& service, const std::string& account) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* error = nullptr;
  GList* found =
      secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  EXPECT_EQ(error, nullptr) << error->message;
  std::vector<SecretItem*> items;
  for (GList* node = found; node; node = node->next) items.push_back(SECRET_ITEM(node->data));
  g_list_free(found);
  return items;
}

void release(const std::vector<SecretItem*>& items) {
  for (SecretItem* item : items) g_object_unref(item);
}

class KeychainTest : public testing::Test {
 protected:
  void SetUp() override {
    if (secretServiceMode() != "private") GTEST_SKIP() << "needs with_secret_service.sh";
  }

  // A service name per test keeps the tests independent within one keyring.
  Keychain store{std::string("test.vudedarezor.") +
                 testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(KeychainTest, NeverWrittenAccountReadsAsAbsent) {
  EXPECT_EQ(store.read("credentials"), std::nullopt);
}

TEST_F(KeychainTest, WriteCreatesOneItemAndReplacesItsData) {
  store.write(bytesOf("first"), "credentials");
  EXPECT_EQ(store.read("credentials"), bytesOf("first"));

  store.write(bytesOf("second"), "credentials");
  EXPECT_EQ(store.read("credentials"), bytesOf("second"));

  const auto items = itemsOf(store.service, "credentials");
  ASSERT_EQ(items.size(), 1u);
  gchar* label = secret_item_get_label(items[0]);
  EXPECT_STREQ(label, "VudedareZOR: credentials");
  g_free(label);
  gchar* schemaName = secret_item_get_schema_name(items[0]);
  EXPECT_STREQ(schemaName, "zez.uviduvureda.zivud.SecretItem");
  g_free(schemaName);
  release(items);

  EXPECT_EQ(store.read("credentials-other"), std::nullopt) << "accounts are matched exactly";
}

// A keychain_writer process, held at its start line until `release()`.
class WriterProcess {
 public:
  WriterProcess(const std::string& service, const std::string& account, const std::string& data) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::vector<std::string> args = {VZ_KEYCHAIN_WRITER, service, account, data};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, VZ_KEYCHAIN_WRITER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    start_ = toChild[1];
    output_ = fromChild[0];
    if (spawned != 0) throw std::runtime_error("cannot start keychain_writer");
  }
  ~WriterProcess() {
    ::close(start_);
    ::close(output_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  bool waitUntilReady() {
    char buffer[6] = {};
    return ::read(output_, buffer, sizeof buffer) == sizeof buffer;
  }
  void release() { [[maybe_unused]] const auto n = ::write(start_, "g", 1); }
  int exitStatus() {
    int status = 0;
    ::waitpid(std::exchange(pid_, 0), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int start_ = -1;
  int output_ = -1;
};

TEST_F(KeychainTest, ConcurrentFirstWritesFromSeveralProcessesLeaveOneItem) {
  constexpr int kWriters = 4;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string account = "credentials-" + std::to_string(round);
    std::vector<std::unique_ptr<WriterProcess>> writers;
    std::vector<Bytes> written;
    for (int i = 0; i < kWriters; ++i) {
      const std::string data = "writer " + std::to_string(i);
      writers.push_back(std::make_unique<WriterProcess>(store.service, account, data));
      written.push_back(bytesOf(data));
    }
    for (auto& writer : writers) ASSERT_TRUE(writer->waitUntilReady());
    for (auto& writer : writers) writer->release();
    for (auto& writer : writers) EXPECT_EQ(writer->exitStatus(), 0);

    const auto items = itemsOf(store.service, account);
    EXPECT_EQ(items.size(), 1u);
    release(items);
    const auto data = store.read(account);
    ASSERT_TRUE(data.has_value());
    EXPECT_NE(std::find(written.begin(), written.end(), *data), written.end());
  }
}

TEST_F(KeychainTest, RemoveSucceedsForMissingItemsAndRemovesWrittenOnes) {
  EXPECT_NO_THROW(store.remove("installation:never"));
  store.write(bytesOf("record"), "installation:a");
  store.write(bytesOf("other"), "installation:b");

  store.remove("installation:a");
  EXPECT_EQ(store.read("installation:a"), std::nullopt);
  EXPECT_NO_THROW(store.remove("installation:a"));
  EXPECT_EQ(store.read("installation:b"), bytesOf("other"));
}

TEST_F(KeychainTest, BinaryDataRoundTripsUnchanged) {
  Bytes large(64 * 1024);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<std::pair<const char*, Bytes>> rows = {
      {"nul and 0xff", {0x00, 0xff, 0x00, 0x80, 0xfe, 0x00}},
      {"leading nul", {0x00, 'a', 'b'}},
      {"empty", {}},
      {"64 KiB", large},
  };
  for (const auto& [name, data] : rows) {
    store.write(data, name);
    EXPECT_EQ(store.read(name), data) << name;
  }
}

TEST_F(KeychainTest, GroupScopesItemsOnlyWhenItIsSent) {
  const Keychain teamOne(store.service, "team.one");
  const Keychain teamTwo(store.service, "team.two");
  const Keychain unexpanded(store.service, "$(AppIdentifierPrefix)team.one");

  Keychain(store.service, "team.one").write(bytesOf("one"), "credentials");
  EXPECT_EQ(teamTwo.read("credentials"), std::nullopt);
  EXPECT_EQ(teamOne.read("credentials"), bytesOf("one"));
  // A store that sends no group matches the item whatever its group.
  EXPECT_EQ(unexpanded.read("credentials"), bytesOf("one"));
  EXPECT_EQ(store.read("credentials"), bytesOf("one"));
}

TEST_F(KeychainTest, AccountNamesThatAreNotTextFailInsteadOfReadingAsAbsent) {
  for (const std::string& account : {std::string("bad\xff"), std::string("a\0b", 3)}) {
    try {
      (void)store.read(account);
      ADD_FAILURE() << "read did not throw";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.errorCase(), ClientError::keychainFailure);
    }
  }
}

TEST(KeychainQueryTest, GroupIsSentOnlyWhenPresentNonEmptyAndExpanded) {
  struct Row {
    std::optional<std::string> group;
    bool sent;
  };
  const Row rows[] = {
      {std::nullopt, false},
      {"", false},
      {"$(AppIdentifierPrefix)zez.uviduvureda.zivud", false},
      {"team$(", false},
      {"ABCDE12345.zez.uviduvureda.zivud", true},
      {"$", true},
      {"(", true},
  };
  for (const auto& row : rows) {
    const Keychain keychain("zez.uviduvureda.zivud", row.group);
    std::map<std::string, std::string> expected{{"service", "zez.uviduvureda.zivud"},
                                                {"account", "credentials"}};
    if (row.sent) expected.emplace("group", *row.group);
    EXPECT_EQ(keychain.baseQuery("credentials"), expected) << row.group.value_or("<none>");
  }
}

void expectKeychainFailure(const std::function<void()>& operation, const char* what) {
  try {
    operation();
    ADD_FAILURE() << what << " did not throw";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.errorCase(), ClientError::keychainFailure) << what;
  }
}

// `store` holds a locked "credentials" item in a locked collection.
void expectLockedItemFailsEveryOperation(Keychain& store) {
  expectKeychainFailure([&] { (void)store.read("credentials"); }, "read of a locked item");
  expectKeychainFailure([&] { store.write(bytesOf("new"), "credentials"); },
                        "write over a locked item");
  expectKeychainFailure([&] { store.write(bytesOf("new"), "installation:x"); },
                        "write into a locked collection");
  expectKeychainFailure([&] { store.remove("credentials"); }, "remove of a locked item");
  EXPECT_EQ(store.read("installation:never"), std::nullopt)
      << "an account with no item at all is still absent";
}

// A locked keyring must never read as "nobody is signed in": the client would then sign out or
// overwrite the stored session. Runs in a keyring of its own, since it stays locked. Locking
// through the service after the items were used in this process also checks that no state
// cached from before the lock is trusted.
TEST(KeychainLockedTest, LockedCollectionFailsEveryOperation) {
  if (secretServiceMode() != "private") GTEST_SKIP() << "needs with_secret_service.sh";
  Keychain store("test.vudedarezor.locked");
  store.write(bytesOf("session"), "credentials");

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);

  expectLockedItemFailsEveryOperation(store);
}

// The keyring of a login that did not unlock it: the item was stored in an earlier session
// (mode "seed"), and the daemon has since loaded the keyring file without unlocking it (mode
// "locked"). Such a keyring can match only plain attributes of its items.
TEST(KeychainLockedAtStartTest, ItemsOfAKeyringLockedSinceLoadDoNotReadAsAbsent) {
  const std::string mode = secretServiceMode();
  if (mode != "seed" && mode != "locked") GTEST_SKIP() << "needs --locked-at-start";
  Keychain store("test.vudedarezor.locked-at-start", "team.one");
  if (mode == "seed") {
    store.write(bytesOf("session"), "credentials");
    return;
  }
  expectKeychainFailure([&] { (void)Keychain(store.service).read("credentials"); },
                        "read of a locked item without a group");
  expectLockedItemFailsEveryOperation(store);
}

// Runs with no session bus, and with a bus on which no Secret Service is available.
TEST(KeychainWithoutServiceTest, EveryOperationFails) {
  if (secretServiceMode() != "none") GTEST_SKIP() << "needs a bus without a Secret Service";
  Keychain store("test.vudedarezor.absent");
  expectKeychainFailure([&] { (void)store.read("credentials"); }, "read");
  expectKeychainFailure([&] { store.write(bytesOf("x"), "credentials"); }, "write");
  expectKeychainFailure([&] { store.remove("credentials"); }, "remove");
}

}  // namespace
}  // namespace vz
