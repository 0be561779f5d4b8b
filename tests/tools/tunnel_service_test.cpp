// The tunnel service daemon as its clients meet it: its wire protocol, what it does with lines
// it cannot use, who it lets in, where it keeps its socket and state, and its command line.
// The daemon runs as a child process with the simulated data plane.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tunnel_service_process.h"

namespace vz {
namespace {

using nlohmann::json;
using testing::CommandResult;
using testing::runCommand;
using testing::TunnelServiceProcess;

// A plain blocking client of the socket, so that a test can send anything at all.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawClient() { close(fd_); }

  bool connected() const { return connected_; }
  void finishSending() { shutdown(fd_, SHUT_WR); }

  // Writes everything or stops at the first error (the service may close on us).
  void sendRaw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // The next line; none when the service closed the connection or nothing came within 10 s.
  std::optional<json> readLine() {
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        const std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return json::parse(line);
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 10'000) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The reply to `request` (events before it are skipped).
  json call(json request) {
    if (!request.contains("id")) request["id"] = ++nextId_;
    sendRaw(request.dump() + "\n");
    for (;;) {
      auto line = readLine();
      if (!line) return json();
      if (!line->contains("event")) return *line;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  std::uint64_t nextId_ = 1000;
};

json configuration(const std::string& description, bool enabled) {
  return {{"localizedDescription", description},
          {"enabled", enabled},
          {"protocol",
           {{"providerBundleIdentifier", "zez.uviduvureda.zivud.tunnel"},
            {"serverAddress", "VudedareZOR"},
            {"includeAllNetworks", true}}}};
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class TunnelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vz-tunnel-service-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    startService({});
  }

  void TearDown() override {
    // A clean exit also means no sanitizer found anything in the service.
    if (service_ && service_->running()) {
      EXPECT_EQ(service_->stop(), 0);
    }
    service_.reset();
    std::filesystem::remove_all(folder_);
  }

  void startService(std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"--data-plane", "simulated"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    service_.reset();
    service_ = std::make_unique<TunnelServiceProcess>(VZ_TUNNEL_SERVICE_BINARY, folder_,
                                                      std::move(arguments));
    service_->start();
  }

  std::filesystem::path folder_;
  std::unique_ptr<TunnelServiceProcess> service_;
};

TEST_F(TunnelServiceTest, BadLinesGetAnErrorAndOnlyUnreadableOnesEndTheConnection) {
  struct Case {
    const char* name;
    std::string line;
    const char* error;
    std::optional<std::uint64_t> id;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"not JSON", "garbage\n", "malformedRequest", std::nullopt, true},
      {"not an object", "[1,2]\n", "malformedRequest", std::nullopt, true},
      {"truncated object", "{\"id\":1,\"method\":\n", "malformedRequest", std::nullopt, true},
      {"5 MiB line", std::string(5 * 1024 * 1024, 'x') + "\n", "lineTooLong", std::nullopt, true},
      {"deeply nested arrays", std::string(1024 * 1024, '[') + std::string(1024 * 1024, ']') + "\n",
       "malformedRequest", std::nullopt, true},
      {"no id",
       R"({"method":"loadAll"})"
       "\n",
       "malformedRequest", std::nullopt, false},
      {"negative id",
       R"({"id":-1,"method":"loadAll"})"
       "\n",
       "malformedRequest", std::nullopt, false},
      {"id too large",
       R"({"id":9007199254740992,"method":"loadAll"})"
       "\n",
       "malformedRequest", std::nullopt, false},
      {"no method",
       R"({"id":4})"
       "\n",
       "malformedRequest", 4, false},
      {"unknown method",
       R"({"id":5,"method":"fly"})"
       "\n",
       "unknownMethod", 5, false},
      {"mistyped argument",
       R"({"id":6,"method":"load","configuration":7})"
       "\n",
       "invalidArgument", 6, false},
      {"unknown configuration",
       R"({"id":7,"method":"start","configuration":"nope"})"
       "\n",
       "notFound", 7, false},
      {"message without a tunnel",
       R"({"id":8,"method":"message","configuration":"x"})"
       "\n",
       "notFound", 8, false},
      {"unknown fault",
       R"({"id":9,"method":"setFault","fault":"jam"})"
       "\n",
       "invalidArgument", 9, false},
  };
  RawClient bystander(service_->socket());
  ASSERT_TRUE(bystander.connected());
  ASSERT_EQ(bystander.call({{"method", "subscribe"}})["ok"], true);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(service_->socket());
    ASSERT_TRUE(client.connected());
    client.sendRaw(c.line);
    const auto reply = client.readLine();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["error"], c.error);
    if (c.id) {
      EXPECT_EQ((*reply)["id"], *c.id);
    } else {
      EXPECT_TRUE((*reply)["id"].is_null());
    }
    if (c.closes) {
      EXPECT_FALSE(client.readLine().has_value()) << "the connection should be closed";
    } else {
      EXPECT_EQ(client.call({{"method", "serviceStatus"}})["ok"], true);
    }
  }
  EXPECT_EQ(bystander.call({{"method", "serviceStatus"}})["status"], 1);
}

TEST_F(TunnelServiceTest, ClientsThatLeaveMidRequestLeaveTheServiceServingOthers) {
  RawClient bystander(service_->socket());
  ASSERT_TRUE(bystander.connected());
  {
    RawClient halfLine(service_->socket());
    halfLine.sendRaw(R"({"id":1,"method":"lo)");
  }
  {
    // Leaves before its replies (a save and a status push) are written.
    RawClient leaver(service_->socket());
    leaver.sendRaw(
        json{{"id", 1}, {"method", "subscribe"}}.dump() + "\n" +
        json{{"id", 2}, {"method", "save"}, {"configuration", configuration("a", true)}}.dump() +
        "\n");
  }
  {
    RawClient oversized(service_->socket());
    oversized.sendRaw(std::string(3 * 1024 * 1024, ' '));
  }
  // The save of the client that left was carried out all the same.
  const json all = bystander.call({{"method", "loadAll"}});
  ASSERT_EQ(all["ok"], true);
  EXPECT_EQ(all["configurations"].size(), 1u);
  RawClient newcomer(service_->socket());
  EXPECT_EQ(newcomer.call({{"method", "providerStatus"}})["ready"], true);

  // A flood of requests in one write is answered request by request (some may be turned away
  // as busy) while others are served.
  RawClient flooder(service_->socket());
  std::string flood;
  for (int i = 0; i < 2000; ++i) {
    flood += json{{"id", i}, {"method", "providerStatus"}}.dump() + "\n";
  }
  flooder.sendRaw(flood);
  EXPECT_EQ(bystander.call({{"method", "serviceStatus"}})["ok"], true);
  int answered = 0;
  while (answered < 2000) {
    const auto reply = flooder.readLine();
    if (!reply) break;
    EXPECT_TRUE((*reply)["ok"] == true || (*reply)["error"] == "busy") << *reply;
    ++answered;
  }
  EXPECT_EQ(answered, 2000);

  // A client that only stops sending still gets its answer.
  RawClient halfClosed(service_->socket());
  halfClosed.sendRaw(json{{"id", 3}, {"method", "providerStatus"}}.dump() + "\n");
  halfClosed.finishSending();
  const auto answer = halfClosed.readLine();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["id"], 3);
}

TEST_F(TunnelServiceTest, SavedConfigurationsAreKeptInPrivateFilesAndSurviveARestart) {
  RawClient client(service_->socket());
  const json first =
      client.call({{"method", "save"}, {"configuration", configuration("one", true)}});
  ASSERT_EQ(first["ok"], true) << first;
  const std::string id = first["configuration"]["id"];
  EXPECT_EQ(first["configuration"]["status"], 1);

  json changed = configuration("renamed", false);
  changed["id"] = id;
  const json second = client.call({{"method", "save"}, {"configuration", changed}});
  EXPECT_EQ(second["configuration"]["localizedDescription"], "renamed");
  EXPECT_EQ(second["configuration"]["status"], 0) << "a disabled configuration is invalid";

  json unknown = configuration("x", true);
  unknown["id"] = "not-there";
  EXPECT_EQ(client.call({{"method", "save"}, {"configuration", unknown}})["error"], "notFound");
  EXPECT_EQ(client.call({{"method", "save"},
                         {"configuration", configuration(std::string(1025, 'd'), true)}})["error"],
            "invalidArgument");
  EXPECT_EQ(client.call({{"method", "start"}, {"configuration", id}})["error"],
            "configurationDisabled");

  EXPECT_EQ(modeOf(service_->socket().parent_path()), 0700u);
  EXPECT_EQ(modeOf(service_->socket()), 0600u);
  EXPECT_EQ(modeOf(service_->stateFolder()), 0700u);
  EXPECT_EQ(modeOf(service_->stateFolder() / "configurations.json"), 0600u);

  const json before = client.call({{"method", "loadAll"}});
  EXPECT_EQ(service_->stop(), 0) << "the service ends cleanly on SIGTERM";
  EXPECT_FALSE(std::filesystem::exists(service_->socket()));
  service_->start();
  RawClient again(service_->socket());
  EXPECT_EQ(again.call({{"method", "loadAll"}})["configurations"], before["configurations"]);

  // A file that cannot be read is set aside, not lost, and the service starts empty.
  service_->stop();
  std::ofstream(service_->stateFolder() / "configurations.json") << "{\"configurations\":[{";
  service_->start();
  RawClient afterDamage(service_->socket());
  EXPECT_TRUE(afterDamage.call({{"method", "loadAll"}})["configurations"].empty());
  EXPECT_TRUE(std::filesystem::exists(service_->stateFolder() / "configurations.json.unreadable"));
}

TEST_F(TunnelServiceTest, CommandLineShowsStatusAndSetsFaults) {
  const std::string socket = service_->socket().string();
  CommandResult status = runCommand({VZ_TUNNEL_SERVICE_BINARY, "--status", "--socket", socket});
  EXPECT_EQ(status.exitCode, 0) << status.output;
  EXPECT_NE(status.output.find("data plane: simulated (ready)"), std::string::npos)
      << status.output;
  EXPECT_NE(status.output.find("tunnel: disconnected (1)"), std::string::npos) << status.output;

  CommandResult fault =
      runCommand({VZ_TUNNEL_SERVICE_BINARY, "--fault", "unavailable", "--socket", socket});
  EXPECT_EQ(fault.exitCode, 0) << fault.output;
  status = runCommand({VZ_TUNNEL_SERVICE_BINARY, "--status", "--socket", socket});
  EXPECT_NE(status.output.find("data plane: simulated (unavailable)"), std::string::npos)
      << status.output;
  EXPECT_NE(status.output.find("fault: unavailable"), std::string::npos) << status.output;

  EXPECT_EQ(runCommand({VZ_TUNNEL_SERVICE_BINARY, "--fault", "jam", "--socket", socket}).exitCode,
            1);
  const auto missing = (folder_ / "nothing.sock").string();
  EXPECT_EQ(runCommand({VZ_TUNNEL_SERVICE_BINARY, "--status", "--socket", missing}).exitCode, 1);
  EXPECT_EQ(runCommand({VZ_TUNNEL_SERVICE_BINARY, "--data-plane", "carrier-pigeon"}).exitCode, 2);
}

TEST_F(TunnelServiceTest, ASecondServiceDoesNotTakeTheSocketOfARunningOne) {
  const CommandResult second =
      runCommand({VZ_TUNNEL_SERVICE_BINARY, "--socket", service_->socket().string(), "--state-dir",
                  (folder_ / "other-state").string(), "--data-plane", "simulated"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.output.find("already listens"), std::string::npos) << second.output;
  RawClient client(service_->socket());
  EXPECT_EQ(client.call({{"method", "serviceStatus"}})["ok"], true);
}

// Peers of another user are refused by their kernel credentials, members of the service's
// group are let in. Switching users needs root.
TEST_F(TunnelServiceTest, PeersOfOtherUsersAreRefusedAndGroupMembersAdmitted) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a client as another user (setpriv --reuid nobody)";
  }
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  // The nobody user must reach the socket's folder at all.
  std::filesystem::permissions(folder_, std::filesystem::perms(0755));
  const std::string socket = service_->socket().string();
  const std::vector<std::string> asNobody = {
      "/usr/bin/setpriv",       "--reuid=nobody", "--regid=nogroup", "--clear-groups",
      VZ_TUNNEL_SERVICE_BINARY, "--status",       "--socket",        socket};

  // Without a group the folder keeps others out; opened up, the credentials check still does.
  CommandResult shut = runCommand(asNobody);
  EXPECT_EQ(shut.exitCode, 1) << shut.output;
  std::filesystem::permissions(service_->socket().parent_path(), std::filesystem::perms(0755));
  std::filesystem::permissions(service_->socket(), std::filesystem::perms(0666));
  CommandResult refused = runCommand(asNobody);
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_NE(refused.output.find("permissionDenied"), std::string::npos) << refused.output;
  RawClient owner(service_->socket());
  EXPECT_EQ(owner.call({{"method", "serviceStatus"}})["ok"], true) << "root is let in";

  service_->stop();
  std::filesystem::remove_all(service_->socket().parent_path());
  startService({"--group", "nogroup"});
  const gid_t nogroup = getgrnam("nogroup")->gr_gid;
  struct stat info {};
  ASSERT_EQ(stat(service_->socket().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_EQ(info.st_gid, nogroup);
  ASSERT_EQ(stat(service_->socket().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(info.st_gid, nogroup);
  CommandResult admitted = runCommand(asNobody);
  EXPECT_EQ(admitted.exitCode, 0) << admitted.output;
}

}  // namespace
}  // namespace vz
