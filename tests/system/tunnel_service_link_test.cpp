// The VPN-service layer's connection to the tunnel service against a scripted stand-in on a Unix
// socket: every request has a bound on the executor's (virtual) clock, a cancelled caller stops
// waiting at once, and whatever goes wrong with the service reaches callers as the tunnel's
// failure. The stand-in runs on a real thread, so waits for what it saw use real time.
#include "app/system/linux/tunnel_service_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/system/linux/tunnel_service_extension_requests.h"
#include "app/system/linux/tunnel_service_manager.h"
#include "app/system/linux/tunnel_service_preferences.h"
#include "app/system/linux/tunnel_service_session.h"
#include "core/async/manual_executor.h"
#include "core/async/task_handle.h"
#include "core/client_error.h"
#include "core/json.h"
#include "tests/support/temporary_directory.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

// Listens where the tunnel service would and plays one script for every request.
class ScriptedTunnelService {
 public:
  // Set by play(). handle() reads it for each request line and accept() for each new connection,
  // so a change applies from the next request or connection on.
  enum class Script {
    silent,  // reads every request, never answers
    answer,  // answers as the service does
    refuse,  // refuses every request with "notFound"
    text,    // sends `text` on every new connection and closes it
  };

  // Binds and listens before the fixture makes its link, because the members are built in order.
  // It then starts the polling thread. sun_path is cut to fit and keeps the zero left by the
  // value-initialised address.
  explicit ScriptedTunnelService(const std::filesystem::path& socketPath) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { run(); });
  }

  // One byte on the stop pipe makes run()'s poll see fds[0] ready and leave its loop. The
  // descriptors are closed only after join, once the thread no longer polls them.
  ~ScriptedTunnelService() {
    [[maybe_unused]] const auto n = ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  // `text` is used only by Script::text, which sends it on each later connection.
  void play(Script script, std::string text = "") {
    std::lock_guard lock(mutex_);
    script_ = script;
    text_ = std::move(text);
  }

  // The status "subscribe" reports for configuration "c1" from now on (no push is sent).
  void reportStatus(int status) {
    // answerTo() reads status_ under the same mutex, so the next subscribe answer carries the new
    // value.
    std::lock_guard lock(mutex_);
    status_ = status;
  }

  // Requests of `method` go unanswered whatever the script.
  void neverAnswer(std::string method) {
    // handle() checks this set before the script, so these methods stay unanswered even while
    // Script::answer plays.
    std::lock_guard lock(mutex_);
    unanswered_.insert(std::move(method));
  }

  // What the stand-in has seen so far.
  struct Seen {
    // Counts accepted connections, including those the text script closes at once.
    int opened = 0;
    int closed = 0;
    // Methods in arrival order across all connections, recorded even when no reply follows.
    std::vector<std::string> methods;
  };

  // Returns a copy, so a test can compare a snapshot taken before a step with one taken after it.
  Seen seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Waits in real time, generously, until `done` holds for what the stand-in has seen.
  bool waitFor(const std::function<bool(const Seen&)>& done) {
    std::unique_lock lock(mutex_);
    // changed_ is notified after each change to seen_, and the predicate is checked again on each
    // wake. The call gives false after 20 s of real time.
    return changed_.wait_for(lock, 20s, [&] { return done(seen_); });
  }

 private:
  struct Client {
    int fd;
    // Bytes received that do not yet end in a newline.
    std::string in;
  };

  // Methods not listed here get an empty object, to which handle() adds ok true. The lock is taken
  // only for status_, because handle() calls this without holding it.
  JSON::Value answerTo(const std::string& method) {
    JSON::Value reply = JSON::Value::object();
    if (method == "subscribe") {
      std::lock_guard lock(mutex_);
      reply["statuses"] = {{"c1", status_}};
    }
    if (method == "loadAll") reply["configurations"] = JSON::Value::array();
    if (method == "save") reply["configuration"] = {{"id", "c1"}};
    if (method == "load") reply["configuration"] = {{"id", "c1"}, {"enabled", true}};
    if (method == "providerStatus") reply["ready"] = true;
    if (method == "message") reply["reply"] = JSON::encodeBase64(Bytes{'{', '}'});
    return reply;
  }

  void handle(Client& client, const std::string& line) {
    // Each newline-free line is one JSON request. Its method is recorded before the script decides
    // anything, so silent requests also show in seen().methods.
    const JSON::Value request = JSON::Decoder::parse(line);
    const std::string method = request.value("method", "");
    Script script;
    {
      std::lock_guard lock(mutex_);
      seen_.methods.push_back(method);
      // Read in the same locked step as the recording, so a concurrent play() or neverAnswer()
      // applies whole to each request.
      script = unanswered_.contains(method) ? Script::silent : script_;
    }
    changed_.notify_all();
    JSON::Value reply;
    if (script == Script::answer) {
      reply = answerTo(method);
      reply["ok"] = true;
    } else if (script == Script::refuse) {
      reply = {{"ok", false}, {"error", "notFound"}, {"message", "no such configuration"}};
    } else {
      // A silent or unanswered request gets nothing back, and the connection stays open.
      return;
    }
    // The request's id is echoed so the link can match the reply to its waiter. MSG_NOSIGNAL turns
    // a send to a gone peer into an error return instead of SIGPIPE.
    reply["id"] = request["id"];
    const std::string out = JSON::Encoder::dump(reply) + "\n";
    ::send(client.fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  // Rebuilds the poll set each pass: slot 0 is the stop pipe, slot 1 the listener, then one slot
  // per client in list order. The walk below relies on that order to step through the clients
  // alongside fds[2..].
  void run() {
    std::list<Client> clients;
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const auto& client : clients) fds.push_back({client.fd, POLLIN, 0});
      // A failed poll, such as one interrupted by a signal, simply polls again.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) break;
      // A client accepted here goes to the end of the list after fds was built, so the walk
      // bounded by fds.size() does not reach it until the next pass.
      if (fds[1].revents & POLLIN) accept(clients);
      auto it = clients.begin();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        // Any event, whether data, hangup or error, leads to a read. A false return closes the
        // connection and counts it in seen_.closed.
        if (fds[i].revents && !read(*it)) {
          ::close(it->fd);
          it = clients.erase(it);
          {
            std::lock_guard lock(mutex_);
            ++seen_.closed;
          }
          changed_.notify_all();
        } else {
          ++it;
        }
      }
    }
    // Connections still open at stop are closed without being counted.
    for (const auto& client : clients) ::close(client.fd);
  }

  void accept(std::list<Client>& clients) {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    bool closeAtOnce;
    {
      std::lock_guard lock(mutex_);
      ++seen_.opened;
      // With Script::text the connection counts as both opened and closed. The link then gets the
      // text and end of stream, and with empty text only end of stream.
      closeAtOnce = script_ == Script::text;
      text = text_;
      if (closeAtOnce) ++seen_.closed;
    }
    changed_.notify_all();
    if (closeAtOnce) {
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      ::close(fd);
      return;
    }
    clients.push_back({fd, {}});
  }

  // False once the client has gone.
  bool read(Client& client) {
    char buffer[4096];
    // One recv per poll wakeup. Whole lines are handled in order and a partial tail waits in `in`.
    // For example, "a\nb" handles "a" and keeps "b".
    const ssize_t n = ::recv(client.fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    client.in.append(buffer, static_cast<std::size_t>(n));
    for (auto end = client.in.find('\n'); end != std::string::npos; end = client.in.find('\n')) {
      const std::string line = client.in.substr(0, end);
      client.in.erase(0, end + 1);
      handle(client, line);
    }
    return true;
  }

  int listen_ = -1;
  // Index 0 is polled by run() and index 1 is written by the destructor.
  int stop_[2] = {-1, -1};
  // Guards script_, text_, unanswered_, status_ and seen_ between the test thread and run()'s
  // thread.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Script script_ = Script::silent;
  std::string text_;
  std::set<std::string> unanswered_;
  int status_ = 3;
  Seen seen_;
  std::thread thread_;
};

// What a request ended with: the reply, or the error's case and the service layer's code.
struct Ending {
  // done false means the request is still waiting. text holds "reply", "case/code" or "cancelled".
  bool done = false;
  std::string text;
};

template <class T>
Ending endingOf(const TaskHandle<T>& handle) {
  // result() returns or rethrows the request's error, which becomes one comparable string such as
  // "tunnelUnavailable/timedOut". Other exception types propagate to the test.
  if (!handle.isDone()) return {};
  try {
    handle.result();
    return {true, "reply"};
  } catch (const TunnelServiceError& error) {
    return {true, std::string(error.rawValue()) + "/" + error.code()};
  } catch (const CancellationError&) {
    return {true, "cancelled"};
  }
}

// Keeps only the last callback as text, so the row's expected "failed 3" is compared with what
// requestDidFail received.
class RecordingDelegate : public SystemExtensionRequestDelegate {
 public:
  void requestNeedsUserApproval() override { answer = "needsApproval"; }
  void requestDidFinish(long result) override { answer = "finished " + std::to_string(result); }
  void requestDidFail(std::string, long code) override {
    answer = "failed " + std::to_string(code);
  }
  std::optional<std::string> answer;
};

class TunnelServiceLinkTest : public ::testing::Test {
 protected:
  ~TunnelServiceLinkTest() override {
    // Ends every request still waiting, so no task outlives the executor.
    link.reset();
    executor.advance(60s);
  }

  // One request of the layer, started; `ending` is read while the test drives the executor.
  struct Started {
    // Type-erased, so any object, or a pair of them, stays alive while the test checks the ending.
    std::shared_ptr<void> keep;  // the objects it goes through
    std::function<Ending()> ending;
  };

  template <class T>
  Started spawned(Task<T> task, std::shared_ptr<void> keep) {
    // The handle is captured by value, so each call of `ending` reports the request's state at
    // that moment.
    auto handle = spawn(executor, std::move(task));
    return {std::move(keep), [handle] { return endingOf(handle); }};
  }

  TemporaryDirectory dir;
  std::filesystem::path socketPath = dir.path() / "tunnel.sock";
  ScriptedTunnelService service{socketPath};
  ManualExecutor executor;
  std::shared_ptr<TunnelServiceLink> link = TunnelServiceLink::make(executor, socketPath);
};

TEST_F(TunnelServiceLinkTest, EveryRequestToAServiceThatNeverAnswersEndsAtItsBound) {
  struct Row {
    const char* method;
    std::chrono::milliseconds bound;
    std::function<Started()> start;
    std::string expected;  // empty: nobody waits for the reply
    // False only for providerStatus, whose connection is not reopened and sends no subscribe.
    bool watchesStatuses = true;
  };
  // Each row gets a link of its own, so the fixture's link and earlier rows leave no state behind.
  auto newLink = [this] { return TunnelServiceLink::make(executor, socketPath); };
  const Row rows[] = {
      {"loadAll", 10'000ms,
       [&] {
         auto preferences = std::make_shared<TunnelServicePreferences>(executor, socketPath);
         return spawned(preferences->loadAllFromPreferences(), preferences);
       },
       "tunnelUnavailable/timedOut"},
      {"save", 10'000ms,
       [&] {
         auto unsaved = std::make_shared<TunnelServiceManager>(newLink(), "");
         return spawned(unsaved->saveToPreferences(), unsaved);
       },
       "tunnelUnavailable/timedOut"},
      {"load", 10'000ms,
       [&] {
         auto manager = std::make_shared<TunnelServiceManager>(newLink(), "c1");
         return spawned(manager->loadFromPreferences(), manager);
       },
       "tunnelUnavailable/timedOut"},
      {"start", 10'000ms,
       [&] {
         auto session = std::make_shared<TunnelServiceSession>(newLink(), "c1");
         std::map<std::string, Bytes> options = {{"payload", Bytes{'{', '}'}}};
         return spawned(session->startTunnel(std::move(options)), session);
       },
       "tunnelUnavailable/timedOut"},
      {"stop", 10'000ms,
       [&] {
         auto session = std::make_shared<TunnelServiceSession>(newLink(), "c1");
         session->stopVPNTunnel();
         // stopVPNTunnel() gives nothing to wait on, so the ending never reports done. Its empty
         // text equals the row's empty expectation at the bound.
         return Started{session, [] { return Ending{}; }};
       },
       ""},
      {"message", 22'000ms,
       [&] {
         auto session = std::make_shared<TunnelServiceSession>(newLink(), "c1");
         auto answer = std::make_shared<Ending>();
         session->sendProviderMessage(Bytes{'{', '}'}, [this, answer](std::optional<Bytes> reply) {
           // Read on the executor's thread only.
           const bool replied = reply.has_value();
           // The callback passes its result through post, so *answer is written only by work the
           // executor runs, where `ending` is also read.
           executor.post([answer, replied] { *answer = {true, replied ? "reply" : "no reply"}; });
         });
         return Started{session, [answer] { return *answer; }};
       },
       "no reply"},
      {"providerStatus", 10'000ms,
       [&] {
         auto requests = std::make_shared<TunnelServiceExtensionRequests>(executor, socketPath);
         auto delegate = std::make_shared<RecordingDelegate>();
         requests->submitActivationRequest("any", delegate);
         auto keep = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
             requests, delegate);
         return Started{keep, [delegate] {
                          return delegate->answer ? Ending{true, *delegate->answer} : Ending{};
                        }};
       },
       "failed 3", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    const auto before = service.seen();
    {
      const Started started = row.start();
      executor.runUntilIdle();
      ASSERT_TRUE(service.waitFor([&](const auto& seen) {
        return seen.methods.size() > before.methods.size() && seen.methods.back() == row.method;
      })) << "the request never reached the service";

      // For loadAll the clock goes to 9999 ms: the request is still waiting and its connection is
      // open. The next 1 ms yields "tunnelUnavailable/timedOut".
      executor.advance(row.bound - 1ms);
      EXPECT_FALSE(started.ending().done);
      EXPECT_EQ(service.seen().closed, before.closed);
      executor.advance(1ms);
      EXPECT_EQ(started.ending().text, row.expected);
      // The connection is given up; one that watches statuses opens again at once and
      // subscribes.
      EXPECT_TRUE(service.waitFor([&](const auto& seen) {
        if (!row.watchesStatuses) {
          return seen.closed == before.closed + 1 && seen.opened == before.opened + 1;
        }
        // Opened +2 counts the request's connection and its reopening. Methods +3 counts subscribe
        // on opening, the request itself and subscribe again.
        return seen.closed == before.closed + 1 && seen.opened == before.opened + 2 &&
               seen.methods.size() == before.methods.size() + 3 &&
               seen.methods.back() == "subscribe";
      })) << "the connection was not given up";
      // Neither the bound nor the reconnect leaves a timer pending.
      EXPECT_EQ(executor.pendingTimers(), 0u);
    }
    // With `started` gone, the row's objects are released. The next row starts only when every
    // connection is closed.
    ASSERT_TRUE(service.waitFor([](const auto& seen) { return seen.closed == seen.opened; }));
  }
}

TEST_F(TunnelServiceLinkTest, ATimedOutRequestGivesUpItsConnectionAndTheStatusesComeBack) {
  // Everything is answered except "message", whose waiter stays pending while the connection
  // serves other requests.
  service.play(ScriptedTunnelService::Script::answer);
  service.neverAnswer("message");
  auto session = std::make_shared<TunnelServiceSession>(link, "c1");
  std::optional<bool> replied;
  session->sendProviderMessage(Bytes{'{', '}'}, [&](std::optional<Bytes> reply) {
    executor.post([&replied, r = reply.has_value()] { replied = r; });
  });
  ASSERT_TRUE(executor.runUntil([&] { return session->status() == VPNStatus::connected; }));
  // A request behind the unanswered one on the same connection is answered.
  auto answered = spawn(executor, link->call("loadAll", JSON::Value::object()));
  ASSERT_TRUE(executor.runUntil([&] { return answered.isDone(); }));
  EXPECT_EQ(endingOf(answered).text, "reply");

  // No push is sent, so the new status can arrive only through the subscribe made after the
  // reconnect.
  service.reportStatus(static_cast<int>(VPNStatus::reasserting));
  // 22 s is the message bound from the table above. The callback then gets no reply, and the
  // connection is given up.
  executor.advance(22s);
  ASSERT_TRUE(replied.has_value());
  EXPECT_FALSE(*replied);
  // The statuses return on the new connection without any request of the caller's.
  EXPECT_TRUE(
      executor.runUntil([&] { return session->status() == VPNStatus::reasserting; }, 20'000ms));
  EXPECT_EQ(service.seen().opened, 2);
  auto later = spawn(executor, link->call("loadAll", JSON::Value::object()));
  ASSERT_TRUE(executor.runUntil([&] { return later.isDone(); }));
  EXPECT_EQ(endingOf(later).text, "reply");
  // Three methods on the first connection and two on the second. opened staying at 2 shows that
  // the later loadAll reused the reopened connection.
  EXPECT_EQ(service.seen().methods,
            (std::vector<std::string>{"subscribe", "message", "loadAll", "subscribe", "loadAll"}));
  EXPECT_EQ(service.seen().opened, 2);
  EXPECT_EQ(executor.pendingTimers(), 0u) << "an answered request leaves no timer behind";
}

TEST_F(TunnelServiceLinkTest, CancellingTheCallerEndsItsWaitAtOnce) {
  auto session = std::make_shared<TunnelServiceSession>(link, "c1");
  std::map<std::string, Bytes> options = {{"payload", Bytes{'{', '}'}}};
  auto handle = spawn(executor, session->startTunnel(std::move(options)));
  executor.runUntilIdle();
  // The two methods are the link's subscribe and "start".
  ASSERT_TRUE(service.waitFor([](const auto& seen) { return seen.methods.size() == 2; }));
  const Uptime before = executor.uptime();
  handle.cancel();
  executor.runUntilIdle();
  EXPECT_EQ(endingOf(handle).text, "cancelled");
  // An unchanged clock shows the cancellation ended the wait without any timer firing.
  EXPECT_EQ(executor.uptime(), before);
  EXPECT_EQ(service.seen().closed, 0) << "a cancelled wait alone keeps the connection";

  // The request itself stays bounded: unanswered, it still gives the connection up.
  executor.advance(10s);
  EXPECT_TRUE(service.waitFor([](const auto& seen) { return seen.closed == 1; }));

  // A task cancelled before it asks sends nothing.
  ASSERT_TRUE(service.waitFor([](const auto& seen) { return seen.methods.size() == 3; }));
  auto early = spawn(executor, link->call("loadAll", JSON::Value::object()));
  early.cancel();
  executor.runUntilIdle();
  EXPECT_EQ(endingOf(early).text, "cancelled");
  EXPECT_EQ(service.seen().methods, (std::vector<std::string>{"subscribe", "start", "subscribe"}));
}

TEST_F(TunnelServiceLinkTest, FailuresOfTheServiceReachCallersAsTheTunnelsUnavailability) {
  struct Row {
    const char* name;
    std::optional<ScriptedTunnelService::Script> script;  // none: nothing listens
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"no service", std::nullopt, "", "tunnelUnavailable/unreachable"},
      {"service refuses the request", ScriptedTunnelService::Script::refuse, "",
       "tunnelUnavailable/notFound"},
      {"service refuses this user", ScriptedTunnelService::Script::text,
       R"({"error":"permissionDenied","id":null,"message":"no","ok":false})"
       "\n",
       "tunnelUnavailable/permissionDenied"},
      {"connection dropped", ScriptedTunnelService::Script::text, "",
       "tunnelUnavailable/connectionLost"},
      {"unreadable answer", ScriptedTunnelService::Script::text, "<html>\n",
       "tunnelUnavailable/malformedReply"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row with no script points at a socket path nobody listens on, so connecting fails.
    auto preferences = std::make_shared<TunnelServicePreferences>(
        executor, (row.script ? socketPath : dir.path() / "absent.sock").string());
    // Set before the spawn, so the text script applies to the connection this request opens.
    if (row.script) service.play(*row.script, row.text);
    auto handle = spawn(executor, preferences->loadAllFromPreferences());
    // The permissionDenied row's reply carries a null id, so it is tied to no request.
    ASSERT_TRUE(executor.runUntil([&] { return handle.isDone(); }, 20'000ms));
    EXPECT_EQ(endingOf(handle).text, row.expected);
    // What the window shows for it: the case, never a network error.
    try {
      // Caught as ClientError, so code that knows only that type still sees the case.
      handle.result();
    } catch (const ClientError& error) {
      EXPECT_EQ(error.rawValue(), "tunnelUnavailable");
    }
  }
}

}  // namespace
}  // namespace vz
