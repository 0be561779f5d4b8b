// Client overhead of one connect against the simulated service over real HTTPS, with
// operations that finish at once: the wall time from the connect action until the tunnel is
// asked to start, minus the time the client waits by design (its operation poll delays).
// Prints the figures and the requests one connect sends.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <vector>

#include "app/model/app_model.h"
#include "app/platform/process_info.h"
#include "core/async/event_loop.h"
#include "core/async/sleep.h"
#include "tests/model/password_grant_session.h"
#include "tests/model/service_harness.h"
#include "tests/support/in_memory_secret_store.h"

namespace vz {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An event loop that adds up how long the timers that fired had been set for: the client's
// deliberate waits.
class TimingLoop final : public Executor {
 public:
  void post(std::function<void()> fn) override { inner.post(std::move(fn)); }
  TimerId postAt(Uptime deadline, std::function<void()> fn) override {
    const auto wait = deadline - inner.uptime();
    return inner.postAt(deadline, [this, wait, fn = std::move(fn)] {
      waited += std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
      fn();
    });
  }
  bool cancelTimer(TimerId id) override { return inner.cancelTimer(id); }
  Uptime uptime() const override { return inner.uptime(); }
  Date wallNow() const override { return inner.wallNow(); }

  EventLoop inner;
  std::chrono::nanoseconds waited{0};
};

// Notes when the tunnel is asked to start: the end of the measured connect.
class StartTimingTunnel final : public TunnelManaging {
 public:
  bool active = false;
  Clock::time_point startedAt;
  std::function<void()> onStart;
  bool isActive() const override { return active; }
  Task<> prepare() override { co_return; }
  Task<> reload() override { co_return; }
  Task<> start(Connection, Bytes) override {
    startedAt = Clock::now();
    if (onStart) onStart();
    active = true;
    co_return;
  }
  Task<> replace(Connection, Bytes) override { co_return; }
  Task<> stop() override {
    active = false;
    co_return;
  }
  Task<> block() override { co_return; }
  Task<TunnelHealth> health() override {
    co_return TunnelHealth{false, currentExecutor().wallNow(), 0, 0};
  }
  Task<Bytes> message(ProviderMessage) override { co_return Bytes{}; }
};

class CountingTransport final : public HTTPTransport {
 public:
  explicit CountingTransport(std::shared_ptr<HTTPTransport> inner) : inner_(std::move(inner)) {}
  Task<HTTPResponse> send(URLRequest request) override {
    ++count;
    const auto began = Clock::now();
    HTTPResponse reply = co_await inner_->send(std::move(request));
    sending += Clock::now() - began;
    co_return reply;
  }
  int count = 0;
  Clock::duration sending{0};

 private:
  std::shared_ptr<HTTPTransport> inner_;
};

struct Sample {
  double overheadMs;
  double waitedMs;
  int requests;
  double transportMs;  // inside the transport: connection set-up, TLS, the service's reply
};

// Waits for the operation the last action started (no timer of its own, so the loop's count of
// deliberate waits stays the client's).
Task<bool> idle(std::shared_ptr<AppModel> model) {
  co_await model->work.value();
  co_return !*model->busy && !model->errorKey->has_value();
}

Task<std::vector<Sample>> measure(std::shared_ptr<AppModel> model, TimingLoop* loop,
                                  StartTimingTunnel* tunnel, CountingTransport* transport,
                                  int rounds) {
  std::vector<Sample> samples;
  model->signIn("active@example.test", "demo-active", "", false);
  if (!co_await idle(model)) co_return samples;
  int requestsAtStart = 0;
  std::chrono::nanoseconds waitedAtStart{0};
  Clock::duration sendingAtStart{0};
  tunnel->onStart = [&] {
    requestsAtStart = transport->count;
    waitedAtStart = loop->waited;
    sendingAtStart = transport->sending;
  };
  for (int i = 0; i <= rounds; ++i) {
    loop->waited = 0ns;
    const int before = transport->count;
    const auto sendingBefore = transport->sending;
    const auto began = Clock::now();
    model->connect();
    if (!co_await idle(model) || !model->connection) co_return samples;
    const auto wall = tunnel->startedAt - began;
    // The first round also registers the device; it is not counted.
    if (i > 0) {
      samples.push_back(Sample{
          std::chrono::duration<double, std::milli>(wall - waitedAtStart).count(),
          std::chrono::duration<double, std::milli>(waitedAtStart).count(),
          requestsAtStart - before,
          std::chrono::duration<double, std::milli>(sendingAtStart - sendingBefore).count()});
    }
    model->disconnect();
    if (!co_await idle(model)) co_return samples;
  }
  model->work.cancel();
  model->monitor.cancel();
  model->sessionKeepAlive.cancel();
  tunnel->onStart = nullptr;
  co_await sleep(20ms);
  co_return samples;
}

int run() {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vz-connect-bench-" + std::to_string(::getpid()));
  sim::ServiceSim service(sim::ServiceSim::Options{dir, "", 0, 0, false});
  service.start();
  test::SimControl control(service.controlPort());
  control.post("/settings", {{"operationSeconds", 0.0}});
  ProcessInfo::setArguments({"vudedarezor"});

  TimingLoop loop;
  auto direct = test::transportTo(service);
  auto transport = std::make_shared<CountingTransport>(direct);
  auto tunnel = std::make_shared<StartTimingTunnel>();
  auto model = AppModel::make({.tunnel = tunnel,
                               .auth = std::make_shared<test::PasswordGrantSession>(direct),
                               .transport = transport,
                               .store = std::make_shared<InMemorySecretStore>(),
                               .executor = &loop});
  constexpr int kRounds = 20;
  auto handle =
      spawn(loop, detail::stopLoopAfter(
                      measure(model, &loop, tunnel.get(), transport.get(), kRounds), &loop.inner));
  loop.inner.run();
  const auto samples = handle.result();
  model.reset();
  service.stop();
  std::filesystem::remove_all(dir);
  if (samples.size() != kRounds) {
    std::fprintf(stderr, "connect failed after %zu rounds\n", samples.size());
    return 1;
  }

  std::vector<double> overhead;
  for (const auto& s : samples) overhead.push_back(s.overheadMs);
  std::sort(overhead.begin(), overhead.end());
  const double mean = std::accumulate(overhead.begin(), overhead.end(), 0.0) / overhead.size();
  double waited = 0;
  double inTransport = 0;
  for (const auto& s : samples) {
    waited += s.waitedMs;
    inTransport += s.transportMs;
  }
  std::printf(
      "connect client overhead over %d connects: median %.2f ms, mean %.2f ms, max %.2f ms\n",
      kRounds, overhead[overhead.size() / 2], mean, overhead.back());
  std::printf("waiting by design subtracted: %.2f ms per connect on average\n", waited / kRounds);
  std::printf(
      "of the overhead, inside the transport (connection, TLS, the service): %.2f ms;"
      " the client's own: %.2f ms\n",
      inTransport / kRounds, mean - inTransport / kRounds);
  std::printf("requests per connect: %d (device check, connect, operation poll, connection)\n",
              samples.front().requests);
  return 0;
}

}  // namespace
}  // namespace vz

int main() { return vz::run(); }
