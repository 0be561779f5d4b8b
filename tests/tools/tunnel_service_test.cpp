// The tunnel service daemon as its clients meet it: its wire protocol, what it does with lines
// it cannot use, who it lets in, where it keeps its socket and state, and its command line.
// The daemon runs as a child process with the simulated data plane.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/provider_messages.h"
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
  // Creates a fresh stream socket and connects it to `path`. The path is copied with strncpy
  // bounded to sun_path's size minus one, and the zeroed sockaddr_un keeps the final byte as a
  // terminator, so an overlong path is cut short instead of overrunning. The descriptor is kept
  // whether or not connect succeeded, and connected() reports the outcome.
  explicit RawClient(const std::filesystem::path& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  /// Takes over a connected socket.
  explicit RawClient(int fd) : fd_(fd), connected_(true) {}
  // The destructor closes the descriptor, whether it was made here or adopted. Copying is deleted
  // so that two objects never close the same fd.
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Half-closes the socket: the service reads end of input but can still write replies, which the
  // half-closed client case relies on.
  void finishSending() { shutdown(fd_, SHUT_WR); }

  // Writes everything or stops at the first error (the service may close on us).
  void sendRaw(const std::string& bytes) {
    // `done` counts the bytes the kernel has taken; send may accept only part of the buffer, so
    // the loop sends the rest from that offset. MSG_NOSIGNAL turns a write to a closed peer into
    // an EPIPE error instead of a SIGPIPE that would kill the test process.
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      // On an error or a zero-byte send the remaining bytes are dropped without notice; a test
      // that expects the service to hang up learns this from readLine instead.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // The next line; none when the service closed the connection or nothing came within 10 s.
  std::optional<json> readLine() {
    // buffer_ keeps any bytes received after the last newline, so the next call starts with them.
    // A complete line already in the buffer is returned without touching the socket.
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        const std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        // json::parse throws if the line is not valid JSON, which fails the calling test instead
        // of yielding a value.
        return json::parse(line);
      }
      pollfd pfd{fd_, POLLIN, 0};
      // Waits up to 10 000 ms for readable data. A timeout (0) and a poll error (-1) both give
      // nullopt, so callers cannot tell a silent service from a closed one.
      if (poll(&pfd, 1, 10'000) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      // recv returns 0 at end of stream, i.e. the service closed its side; that is reported the
      // same way as an error.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The reply to `request` (events before it are skipped).
  json call(json request) {
    // A request without an id gets an increasing one, 1001, 1002 and so on, because nextId_ starts
    // at 1000 and is pre-incremented. An id set by the test is kept as it is.
    if (!request.contains("id")) request["id"] = ++nextId_;
    sendRaw(request.dump() + "\n");
    // Any line with an "event" key is a pushed notification, for example after subscribe, and is
    // skipped. The first other line is returned as the reply without comparing its id. On timeout
    // or close a null json is returned, so `["ok"]` on it gives null and comparisons with true
    // fail instead of crashing.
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

// The JSON form of a configuration that the save method accepts. It carries no "id"; the tests add
// one to change an existing entry, and save refuses an id it does not know with notFound.
json configuration(const std::string& description, bool enabled) {
  return {{"localizedDescription", description},
          {"enabled", enabled},
          {"protocol",
           {{"providerBundleIdentifier", "zez.uviduvureda.zivud.tunnel"},
            {"serverAddress", "VudedareZOR"},
            {"includeAllNetworks", true}}}};
}

// Writes `line` over and over until the service stops taking it (nothing goes out for 2 s),
// the connection breaks or `limit` bytes went out; returns the bytes that went out.
std::size_t floodUntilStalled(int fd, const std::string& line, std::size_t limit) {
  // The chunk is `line` repeated until it reaches at least 64 KiB, so each send can push many
  // whole requests. For example, a 40-byte line is repeated 1639 times, giving 65 560 bytes.
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += line;
  std::size_t sent = 0;
  while (sent < limit) {
    // `offset` resumes where a partial send stopped, so the byte stream stays a sequence of whole
    // lines. After 100 000 bytes of a 65 560-byte chunk, offset is 34 440.
    const std::size_t offset = sent % chunk.size();
    const ssize_t n =
        ::send(fd, chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    // Any error other than a full buffer, for example EPIPE after the service closed, ends the
    // flood. A zero return falls through to the poll.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd pfd{fd, POLLOUT, 0};
    // If the socket stays unwritable for 2 s, the service has stopped reading; that stall is what
    // callers measure. Error and hang-up flags also end the flood.
    if (poll(&pfd, 1, 2'000) <= 0 || (pfd.revents & (POLLERR | POLLHUP))) break;
  }
  return sent;
}

// Reads the VmRSS entry of /proc/<pid>/status, the resident set in KiB. Stream extraction splits
// on whitespace, so key and value arrive as separate tokens. The result is -1 when the file cannot
// be opened or has no such entry, for example once the process has gone.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

// A start payload the service decodes; `change` alters its configuration.
std::string startPayload(const std::function<void(Configuration&)>& change) {
  // `change` runs after all fields are filled in, so each case sees the defaults and can overwrite
  // any of them.
  Configuration configuration{"vpn.example.test",
                              51820,
                              JSON::encodeBase64(Bytes(32, 1)),
                              {"10.8.0.2/32"},
                              {"10.8.0.1"},
                              {"0.0.0.0/0"},
                              1420,
                              25,
                              1};
  change(configuration);
  // The configuration is wrapped in a connection that expires one hour from now. The encoder's
  // bytes are then base64-encoded, so the payload travels as a JSON string inside the start
  // options.
  const TunnelPayload payload{Connection{"c1", "dev", "loc", "READY",
                                         std::chrono::system_clock::now() + std::chrono::hours(1),
                                         std::nullopt, configuration},
                              Bytes(32, 9), "203.0.113.7", std::map<std::string, std::string>{}};
  return JSON::encodeBase64(JSON::makeEncoder().encodeBytes(payload));
}

// Connections made by a child process as `uid`:`gid` and handed back over a socket pair: the
// service took that user's credentials when they connected. Needs root.
std::vector<int> connectAs(uid_t uid, gid_t gid, const std::filesystem::path& path, int count) {
  // The socket pair carries descriptors from the forked child back to this process. Any failure in
  // the child is an _exit(1), which ends the stream early.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const pid_t child = fork();
  if (child == 0) {
    // Supplementary groups are dropped and the gid is set before the uid, because once the uid is
    // no longer root the process could not change its gid.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      // Each connect happens under the new identity, so the service's credential check sees
      // uid:gid. The descriptor goes back over pair[1] as SCM_RIGHTS, attached to a single real
      // data byte.
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) _exit(1);
      char byte = 0;
      iovec data{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
      if (sendmsg(pair[1], &message, 0) != 1) _exit(1);
    }
    _exit(0);
  }
  // The parent closes its copy of the child's end. Once the child exits, recvmsg then sees end of
  // stream instead of blocking for ever.
  close(pair[1]);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec, like SOCK_CLOEXEC elsewhere.
    // A short read or a missing header stops collecting, so the vector may hold fewer than `count`
    // descriptors; callers check its size.
    if (recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) != 1) break;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS) break;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    fds.push_back(fd);
  }
  close(pair[0]);
  int status = 0;
  // Reaps the child so no zombie is left; its exit status is not examined.
  waitpid(child, &status, 0);
  return fds;
}

// lstat reports a symlink's own mode instead of its target's. The 07777 mask keeps the permission
// and set-id/sticky bits and drops the file type, so a private socket reads as 0600.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class TunnelServiceTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700. Every test
  // therefore starts a service on its own empty folder; a failed ASSERT here ends the test before
  // it runs.
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vz-tunnel-service-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    startService({});
  }

  // Only a still-running service is stopped and checked. Tests that stopped or killed it
  // themselves are not checked twice. remove_all then deletes the socket and the state with the
  // folder.
  void TearDown() override {
    // A clean exit also means no sanitizer found anything in the service.
    if (service_ && service_->running()) {
      EXPECT_EQ(service_->stop(), 0);
    }
    service_.reset();
    std::filesystem::remove_all(folder_);
  }

  // The arguments always begin with the simulated data plane, and `extra` flags are appended after
  // it. The previous TunnelServiceProcess is destroyed before the new one is constructed on the
  // same folder.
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

// Each case uses a fresh connection and expects one error reply. Lines with `closes` set cannot be
// parsed into an object with a usable id, so their reply has a null id and the connection must
// then end. All other cases must leave the connection able to answer a following call. The id
// 9007199254740992 is 2^53, the first integer past the range a double holds exactly.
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
  // The subscribed bystander stays open across all cases. Its final serviceStatus shows the
  // service outlived every bad line; status 1 is the value the command line prints as
  // disconnected.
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
    // An unterminated request followed by a close; the service must drop the partial line.
    RawClient halfLine(service_->socket());
    halfLine.sendRaw(R"({"id":1,"method":"lo)");
  }
  {
    // Leaves before its replies (a save and a status push) are written.
    RawClient leaver(service_->socket());
    // Two requests written in one go, then the connection is closed before any reply is read.
    leaver.sendRaw(
        json{{"id", 1}, {"method", "subscribe"}}.dump() + "\n" +
        json{{"id", 2}, {"method", "save"}, {"configuration", configuration("a", true)}}.dump() +
        "\n");
  }
  {
    RawClient oversized(service_->socket());
    // 3 MiB with no newline, then a close, while the service is still collecting the line.
    oversized.sendRaw(std::string(3 * 1024 * 1024, ' '));
  }
  // The save of the client that left was carried out all the same.
  const json all = bystander.call({{"method", "loadAll"}});
  ASSERT_EQ(all["ok"], true);
  // Exactly one configuration: the leaver's save, and nothing from the half line.
  EXPECT_EQ(all["configurations"].size(), 1u);
  RawClient newcomer(service_->socket());
  EXPECT_EQ(newcomer.call({{"method", "providerStatus"}})["ready"], true);

  // A flood of requests in one write is answered request by request (some may be turned away
  // as busy) while others are served.
  RawClient flooder(service_->socket());
  std::string flood;
  // 2000 requests with ids 0 to 1999 are built into one string; sendRaw blocks until the kernel
  // has taken all of it.
  for (int i = 0; i < 2000; ++i) {
    flood += json{{"id", i}, {"method", "providerStatus"}}.dump() + "\n";
  }
  flooder.sendRaw(flood);
  // The bystander must be answered while the flooder's replies are still pending.
  EXPECT_EQ(bystander.call({{"method", "serviceStatus"}})["ok"], true);
  int answered = 0;
  // Every request must get exactly one line, either ok or busy. A 10 s silence breaks the loop
  // early and leaves `answered` below 2000.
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
  // A new enabled configuration is given an id by the service and reports status 1; the disabled
  // one saved next reports 0.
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
  // A 1025-character description is refused as invalidArgument, separately from the unknown id.
  EXPECT_EQ(client.call({{"method", "save"}, {"configuration", unknown}})["error"], "notFound");
  EXPECT_EQ(client.call({{"method", "save"},
                         {"configuration", configuration(std::string(1025, 'd'), true)}})["error"],
            "invalidArgument");
  // The configuration was disabled by the second save, so start is refused by name.
  EXPECT_EQ(client.call({{"method", "start"}, {"configuration", id}})["error"],
            "configurationDisabled");

  // The socket's folder and the state folder are owner-only (0700); the socket, the saved file and
  // the lock file are owner read/write only (0600).
  EXPECT_EQ(modeOf(service_->socket().parent_path()), 0700u);
  EXPECT_EQ(modeOf(service_->socket()), 0600u);
  EXPECT_EQ(modeOf(service_->stateFolder()), 0700u);
  EXPECT_EQ(modeOf(service_->stateFolder() / "configurations.json"), 0600u);
  EXPECT_EQ(modeOf(service_->stateFolder() / "tunnel-service.lock"), 0600u);

  const json before = client.call({{"method", "loadAll"}});
  EXPECT_EQ(service_->stop(), 0) << "the service ends cleanly on SIGTERM";
  EXPECT_FALSE(std::filesystem::exists(service_->socket()));
  // Saves cut short by a kill leave their temporary files; the next start removes them and
  // nothing else.
  const std::filesystem::path state = service_->stateFolder();
  // Going by the expected listing: of the names starting "configurations.json.", only the
  // six-letter-or-digit suffixes a1B2c3 and ZZZZZZ are removed. A four- or seven-character suffix,
  // a directory, a symlink and another file's temporaries all stay.
  for (const char* name :
       {"configurations.json.a1B2c3", "configurations.json.ZZZZZZ", "configurations.json.keep",
        "configurations.json.unreadable", "configurations.json.a1B2c3d", "other.json.a1B2c3"}) {
    // Content is only "{"; what decides removal is the name and the file type.
    std::ofstream(state / name) << "{";
  }
  std::filesystem::create_directory(state / "configurations.json.folder");
  std::filesystem::create_symlink(state / "other.json.a1B2c3",
                                  state / "configurations.json.link00");
  service_->start();
  RawClient again(service_->socket());
  // The restarted service loads exactly the configurations it held before SIGTERM.
  EXPECT_EQ(again.call({{"method", "loadAll"}})["configurations"], before["configurations"]);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(state)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{
                "configurations.json", "configurations.json.a1B2c3d", "configurations.json.folder",
                "configurations.json.keep", "configurations.json.link00",
                "configurations.json.unreadable", "other.json.a1B2c3", "tunnel-service.lock"}));

  // A file that cannot be read is set aside, not lost, and the service starts empty.
  service_->stop();
  // A cut-off JSON document as the saved file.
  std::ofstream(service_->stateFolder() / "configurations.json") << "{\"configurations\":[{";
  service_->start();
  RawClient afterDamage(service_->socket());
  EXPECT_TRUE(afterDamage.call({{"method", "loadAll"}})["configurations"].empty());
  EXPECT_TRUE(std::filesystem::exists(service_->stateFolder() / "configurations.json.unreadable"));
}

// Start is accepted at once, and the payload is checked afterwards. Each refusal therefore shows
// up in serviceStatus's lastError, not in the start reply.
TEST_F(TunnelServiceTest, StartPayloadsBeyondTheListLimitsAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> change;
    const char* lastError;
  };
  const std::vector<Case> cases = {
      {"20000 addresses",
       [](Configuration& c) {
         c.assignedAddresses.clear();
         for (int i = 0; i < 20000; ++i) {
           c.assignedAddresses.push_back("10.9." + std::to_string(i / 256) + "." +
                                         std::to_string(i % 256) + "/32");
         }
       },
       "the start payload was refused: more than 64 assigned addresses (20000)"},
      {"17 DNS servers", [](Configuration& c) { c.dnsServers.assign(17, "10.8.0.1"); },
       "the start payload was refused: more than 16 DNS servers (17)"},
      {"prefix with a leading zero",
       [](Configuration& c) { c.assignedAddresses = {"10.8.0.2/032"}; },
       "the start payload was refused: invalidConfiguration"},
  };
  RawClient client(service_->socket());
  const json saved = client.call({{"method", "save"}, {"configuration", configuration("a", true)}});
  const std::string id = saved["configuration"]["id"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json started = client.call({{"method", "start"},
                                      {"configuration", id},
                                      {"options", {{"payload", startPayload(c.change)}}}});
    ASSERT_EQ(started["ok"], true) << started;
    json status;
    // Polls up to 1000 times at 10 ms, about 10 s, until status is back at 1, i.e. the start has
    // been tried and given up.
    for (int i = 0; i < 1000; ++i) {
      status = client.call({{"method", "serviceStatus"}});
      if (status["status"] == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status["status"], 1) << status;
    // value() gives "" when lastError is absent, so a missing reason fails with a readable message
    // instead of throwing.
    EXPECT_EQ(status.value("lastError", ""), c.lastError);
  }
}

// A client that sends without reading its replies is read only as fast as it takes them: the
// backlog waits in its own socket, while others are served and the service stops promptly.
TEST_F(TunnelServiceTest, FloodsWaitInTheFloodersSocketsNotInTheService) {
  RawClient bystander(service_->socket());
  ASSERT_EQ(bystander.call({{"method", "serviceStatus"}})["ok"], true);
  // Only read by the resident-memory check, which is compiled out under AddressSanitizer.
  [[maybe_unused]] const long residentBefore = residentKiB(service_->pid());
  const std::string line = json{{"id", 1}, {"method", "serviceStatus"}}.dump() + "\n";
  // The 128 MiB cap ends the flood even if the service never stops reading, and the 16 MiB check
  // below then fails.
  constexpr std::size_t kLimit = 128 * 1024 * 1024;

  RawClient flooder(service_->socket());
  std::size_t sent = 0;
  // The flood thread writes while this thread times the bystander's calls. `sent` is read only
  // after join, so the two threads never touch it at once.
  std::thread flood([&] { sent = floodUntilStalled(flooder.fd(), line, kLimit); });
  for (int i = 0; i < 20; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(bystander.call({{"method", "serviceStatus"}})["ok"], true);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  }
  flood.join();
  EXPECT_LT(sent, 16u * 1024 * 1024) << "the service kept reading requests nobody takes replies to";
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's quarantine holds freed memory back, so its figure says nothing here.
  EXPECT_LT(residentKiB(service_->pid()) - residentBefore, 32 * 1024);
#endif
  // The flooder was paused, not dropped: its replies come once it reads.
  for (int i = 0; i < 100; ++i) {
    const auto reply = flooder.readLine();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["ok"], true);
  }

  // Stalled floods on several connections do not hold up a SIGTERM.
  std::vector<std::unique_ptr<RawClient>> flooders;
  std::vector<std::thread> floods;
  // Each thread captures its descriptor by value; the RawClient objects stay open in `flooders`
  // while the service is stopped.
  for (int i = 0; i < 4; ++i) {
    flooders.push_back(std::make_unique<RawClient>(service_->socket()));
    floods.emplace_back(
        [&line, fd = flooders.back()->fd()] { floodUntilStalled(fd, line, kLimit); });
  }
  for (auto& thread : floods) thread.join();
  const auto begin = std::chrono::steady_clock::now();
  // Stop must return exit code 0 within 5 s despite four stalled senders.
  EXPECT_EQ(service_->stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST_F(TunnelServiceTest, CommandLineShowsStatusAndSetsFaults) {
  const std::string socket = service_->socket().string();
  // The command-line client talks to the running service over its socket.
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

  // Exit codes as tested: 0 on success, 1 for an unknown fault or an unreachable socket, 2 for an
  // unknown data-plane name.
  EXPECT_EQ(runCommand({VZ_TUNNEL_SERVICE_BINARY, "--fault", "jam", "--socket", socket}).exitCode,
            1);
  const auto missing = (folder_ / "nothing.sock").string();
  EXPECT_EQ(runCommand({VZ_TUNNEL_SERVICE_BINARY, "--status", "--socket", missing}).exitCode, 1);
  EXPECT_EQ(runCommand({VZ_TUNNEL_SERVICE_BINARY, "--data-plane", "carrier-pigeon"}).exitCode, 2);
}

TEST_F(TunnelServiceTest, ASecondServiceDoesNotTakeTheSocketOfARunningOne) {
  // The second service gets a state folder of its own, so only the socket is in dispute. It must
  // give up with exit code 1, and the first one must still serve.
  const CommandResult second =
      runCommand({VZ_TUNNEL_SERVICE_BINARY, "--socket", service_->socket().string(), "--state-dir",
                  (folder_ / "other-state").string(), "--data-plane", "simulated"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.output.find("already listens"), std::string::npos) << second.output;
  RawClient client(service_->socket());
  EXPECT_EQ(client.call({{"method", "serviceStatus"}})["ok"], true);
}

TEST_F(TunnelServiceTest, ASecondServiceOnTheSameStateFolderEndsAtOnceAndChangesNothing) {
  // What the state folder's start-up clean-up would remove, and where the second one listens.
  const auto leftover = service_->stateFolder() / "configurations.json.Ab12Cd";
  std::ofstream(leftover) << "{}";
  const auto otherSocket = folder_ / "other" / "tunnel.sock";
  // timeout kills the second service after 10 s if it does not end, and the exit code would then
  // differ from the expected 1.
  const CommandResult second = runCommand(
      {"/usr/bin/timeout", "10", VZ_TUNNEL_SERVICE_BINARY, "--socket", otherSocket.string(),
       "--state-dir", service_->stateFolder().string(), "--data-plane", "simulated"});
  EXPECT_EQ(second.exitCode, 1) << second.output;
  // The message names the held folder and the pid of the running service.
  EXPECT_NE(second.output.find("the state folder " + service_->stateFolder().string() +
                               " is held by another tunnel service, pid " +
                               std::to_string(service_->pid()) + ","),
            std::string::npos)
      << second.output;
  // The leftover still exists, so the clean-up never ran; the missing folder shows no socket was
  // set up.
  EXPECT_TRUE(std::filesystem::exists(leftover));
  EXPECT_FALSE(std::filesystem::exists(otherSocket.parent_path()));
  RawClient client(service_->socket());
  EXPECT_EQ(client.call({{"method", "serviceStatus"}})["ok"], true);

  // The kernel drops the lock with its holder: a killed service starts again at once.
  service_->kill();
  ASSERT_NO_THROW(service_->start());
}

// A user who may not lock wireguard-go's socket folder could run no tunnel: the service still
// runs for them, with that data plane unavailable, rather than failing to start.
TEST_F(TunnelServiceTest, WithoutRootTheWireGuardDataPlaneIsUnavailableAndTheServiceRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user (setpriv)";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "no nobody user or no setpriv";
  }
  // folder_ is opened to 0755 so that nobody can reach its home inside it. The home is owned by
  // nobody, so a service run as nobody can create its socket and state there.
  std::filesystem::permissions(folder_, std::filesystem::perms(0755));
  const auto home = folder_ / "nobody";
  std::filesystem::create_directory(home);
  ASSERT_EQ(chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const auto wrapper = folder_ / "as-nobody.sh";
  // The wrapper runs the service as nobody:nogroup with no supplementary groups and passes on
  // every argument through "$@"; it is used as the service binary below.
  std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/setpriv --reuid=nobody --regid=nogroup "
                            "--clear-groups "
                         << VZ_TUNNEL_SERVICE_BINARY << " \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms(0755));

  TunnelServiceProcess asNobody(wrapper.string(), home,
                                {"--data-plane", "wireguard", "--interface", "vzt-nobody"});
  ASSERT_NO_THROW(asNobody.start());
  const CommandResult status =
      runCommand({VZ_TUNNEL_SERVICE_BINARY, "--status", "--socket", asNobody.socket().string()});
  // The service started and answers status, reporting the WireGuard data plane as unavailable.
  EXPECT_NE(status.output.find("data plane: wireguard (unavailable)"), std::string::npos)
      << status.output;
  EXPECT_EQ(asNobody.stop(), 0);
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
  // With the folder 0755 and the socket 0666 the file system lets nobody in; the permissionDenied
  // reply then comes from the credentials check alone.
  std::filesystem::permissions(service_->socket().parent_path(), std::filesystem::perms(0755));
  std::filesystem::permissions(service_->socket(), std::filesystem::perms(0666));
  CommandResult refused = runCommand(asNobody);
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_NE(refused.output.find("permissionDenied"), std::string::npos) << refused.output;
  RawClient owner(service_->socket());
  EXPECT_EQ(owner.call({{"method", "serviceStatus"}})["ok"], true) << "root is let in";

  service_->stop();
  // The opened-up folder is removed, so the restarted service creates the socket's folder anew.
  std::filesystem::remove_all(service_->socket().parent_path());
  startService({"--group", "nogroup"});
  const gid_t nogroup = getgrnam("nogroup")->gr_gid;
  struct stat info {};
  ASSERT_EQ(stat(service_->socket().parent_path().c_str(), &info), 0);
  // With --group, the folder becomes 0750 and the socket 0660, both in the named group. Since
  // --clear-groups leaves nobody only its primary gid, that gid is what admits it.
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_EQ(info.st_gid, nogroup);
  ASSERT_EQ(stat(service_->socket().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(info.st_gid, nogroup);
  CommandResult admitted = runCommand(asNobody);
  EXPECT_EQ(admitted.exitCode, 0) << admitted.output;
}

// Members of the group get a few connections each; root keeps slots of its own however many
// members hold. Switching users needs root.
TEST_F(TunnelServiceTest, MembersCannotTakeTheConnectionsOfRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const passwd* nobody = getpwnam("nobody");
  const group* nogroup = getgrnam("nogroup");
  if (!nobody || !nogroup) GTEST_SKIP() << "no nobody user or nogroup group";
  const uid_t memberUid = nobody->pw_uid;
  const gid_t memberGid = nogroup->gr_gid;
  // The service is restarted with --group nogroup on a fresh socket folder, reachable through a
  // 0755 folder_.
  service_->stop();
  std::filesystem::permissions(folder_, std::filesystem::perms(0755));
  std::filesystem::remove_all(service_->socket().parent_path());
  startService({"--group", "nogroup"});

  std::vector<std::unique_ptr<RawClient>> members;
  // Nine connections are made as the member and adopted here, so each RawClient closes its
  // descriptor.
  for (int fd : connectAs(memberUid, memberGid, service_->socket(), 9)) {
    members.push_back(std::make_unique<RawClient>(fd));
  }
  ASSERT_EQ(members.size(), 9u);
  int admitted = 0;
  // Replies are counted instead of checking positions, so it does not matter which connection is
  // turned away as busy.
  for (auto& member : members) {
    const json reply = member->call({{"method", "serviceStatus"}});
    if (reply["ok"] == true) {
      ++admitted;
    } else {
      EXPECT_EQ(reply["error"], "busy") << reply;
    }
  }
  EXPECT_EQ(admitted, 8) << "a member gets 8 connections";

  // Root has 32 of its own.
  std::vector<std::unique_ptr<RawClient>> roots;
  // The nine member connections are still open, so root's 32 slots are shown to be counted apart
  // from the members'; the 33rd root connection gets busy.
  for (int i = 0; i < 33; ++i) roots.push_back(std::make_unique<RawClient>(service_->socket()));
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(roots[i]->call({{"method", "serviceStatus"}})["ok"], true) << i;
  }
  EXPECT_EQ(roots[32]->call({{"method", "serviceStatus"}})["error"], "busy");
  // A slot given back can be taken again.
  roots.front().reset();
  roots.back().reset();
  bool readmitted = false;
  for (int attempt = 0; attempt < 100 && !readmitted; ++attempt) {
    RawClient again(service_->socket());
    readmitted = again.call({{"method", "serviceStatus"}})["ok"] == true;
    if (!readmitted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(readmitted);
}

}  // namespace
}  // namespace vz
