// What the model's tests against the simulated service share: a real event loop whose clocks a
// test can move forward together with the service's, a tunnel that always reports a fresh
// handshake, the service's control API, and waits bounded in real time.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/model/app_model.h"
#include "app/model/tunnel_managing.h"
#include "core/async/event_loop.h"
#include "core/async/sleep.h"
#include "core/async/task_context.h"
#include "core/direct_transport.h"
#include "tools/service-sim/service.h"

namespace vz::test {

/// An event loop whose clocks read `shift` ahead of the real ones (the wall clock only when
/// `wallClockShifts`: real tunnel handshakes must keep their age) and that counts the callbacks
/// it runs, its wake-ups. Shift only from the loop's own thread.
class ShiftedLoop final : public Executor {
 public:
  void post(std::function<void()> fn) override {
    inner.post([this, fn = std::move(fn)] {
      ++wakeups;
      fn();
    });
  }
  TimerId postAt(Uptime deadline, std::function<void()> fn) override {
    return inner.postAt(deadline - shift, [this, fn = std::move(fn)] {
      ++wakeups;
      fn();
    });
  }
  bool cancelTimer(TimerId id) override { return inner.cancelTimer(id); }
  Uptime uptime() const override { return inner.uptime() + shift; }
  Date wallNow() const override {
    if (!wallClockShifts) return inner.wallNow();
    return inner.wallNow() + std::chrono::duration_cast<Date::duration>(shift);
  }

  /// Runs `task` on this loop until it ends; yields its value or rethrows.
  template <class T>
  T run(Task<T> task) {
    auto handle = spawn(*this, detail::stopLoopAfter(std::move(task), &inner));
    inner.run();
    return handle.result();
  }

  EventLoop inner;
  std::chrono::nanoseconds shift{0};
  bool wallClockShifts = true;
  std::uint64_t wakeups = 0;
};

/// A tunnel that comes up at once and whose health always reports a handshake made just now.
class LiveTunnel final : public TunnelManaging {
 public:
  std::vector<std::string> calls;
  bool active = false;

  bool isActive() const override { return active; }
  Task<> prepare() override { co_return; }
  Task<> reload() override { co_return; }
  Task<> start(Connection connection, Bytes) override {
    calls.push_back("start " + connection.id);
    active = true;
    co_return;
  }
  Task<> replace(Connection connection, Bytes) override {
    calls.push_back("replace " + connection.id);
    co_return;
  }
  Task<> stop() override {
    calls.push_back("stop");
    active = false;
    co_return;
  }
  Task<> block() override {
    calls.push_back("block");
    co_return;
  }
  Task<TunnelHealth> health() override {
    co_return TunnelHealth{false, currentExecutor().wallNow(), 1000, 2000};
  }
  Task<Bytes> message(ProviderMessage) override { co_return Bytes{}; }
};

/// The simulator's control API (plain HTTP on loopback); every call must succeed.
class SimControl {
 public:
  explicit SimControl(int port) : client_("127.0.0.1", port) {}

  nlohmann::json get(const std::string& path) {
    const auto reply = client_.Get(path);
    if (!reply || reply->status != 200) throw std::runtime_error("control GET " + path);
    return nlohmann::json::parse(reply->body);
  }
  nlohmann::json post(const std::string& path,
                      const nlohmann::json& body = nlohmann::json::object()) {
    const auto reply = client_.Post(path, body.dump(), "application/json");
    if (!reply || reply->status != 200) throw std::runtime_error("control POST " + path);
    return nlohmann::json::parse(reply->body);
  }

  /// The connections the service holds that still count as leased.
  std::vector<nlohmann::json> liveConnections() {
    std::vector<nlohmann::json> live;
    const auto state = get("/state");
    for (const auto& c : state["connections"]) {
      if (c["status"] != "EXPIRED") live.push_back(c);
    }
    return live;
  }

  /// Idempotency-Keys of the received requests by "METHOD path", for the given method.
  std::map<std::string, std::vector<std::string>> keysOf(const std::string& method) {
    std::map<std::string, std::vector<std::string>> keys;
    for (const auto& r : get("/requests")) {
      if (r["method"] != method) continue;
      keys[method + " " + r["path"].get<std::string>()].push_back(
          r["idempotencyKey"].is_string() ? r["idempotencyKey"].get<std::string>() : "");
    }
    return keys;
  }

 private:
  httplib::Client client_;
};

/// A direct transport to the simulator's hosts.
inline std::shared_ptr<DirectTransport> transportTo(const sim::ServiceSim& service) {
  DirectTransport::Options options;
  std::stringstream entries(service.connectTo());
  for (std::string entry; std::getline(entries, entry, ',');) options.connectTo.push_back(entry);
  options.extraCAFile = service.caFile();
  return std::make_shared<DirectTransport>(options);
}

/// Waits until `condition` holds, polling every 10 ms, for at most `bound` of real time;
/// returns whether it held.
inline Task<bool> eventually(std::function<bool()> condition,
                             std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep(std::chrono::milliseconds(10));
  }
  co_return true;
}

}  // namespace vz::test
