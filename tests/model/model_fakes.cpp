/*
 * Implements the fakes and fixture declared in the header. The tunnel and sign-in fakes append
 * each call to `calls`, and every call except the tunnel's `block` can throw an error scripted
 * under the call's name; a Gate lets a test hold a call until it opens or fails it. ModelTest
 * wires the fakes into an AppModel on a ManualExecutor. It answers HTTP requests from reply queues
 * keyed "METHOD path?query". In teardown it cancels and drains the model's tasks before clearing
 * the process-wide defaults and arguments. The JSON helpers return fixed API records for those
 * routes.
 */
#include "tests/model/model_fakes.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/platform/process_info.h"
#include "core/json.h"

namespace vz::test {

Task<> Gate::wait() {
  // Only one waiter is kept: a second `wait` before `open` overwrites the stored continuation, and
  // the first task is then never resumed.
  auto body = [this](Continuation<void> continuation) { continuation_ = continuation; };
  co_await withContinuation<void>(body);
}

void Gate::open() {
  // std::exchange empties the slot before resuming, so a resumed task that waits again registers a
  // fresh continuation that this call does not wipe; with no waiter this does nothing.
  if (auto continuation = std::exchange(continuation_, std::nullopt)) continuation->resume();
}

void Gate::fail(std::exception_ptr error) {
  if (auto continuation = std::exchange(continuation_, std::nullopt)) {
    continuation->resumeThrowing(error);
  }
}

void FakeTunnel::note(const std::string& call) {
  calls.push_back(call);
  // The call's name is its text up to the first space, so "start eu" looks up errors["start"]; a
  // call without a space uses its whole text.
  const auto name = call.substr(0, call.find(' '));
  // The call is recorded before the throw, so `calls` lists failed calls too; an entry holding a
  // null exception_ptr is ignored.
  if (const auto it = errors.find(name); it != errors.end() && it->second) {
    std::rethrow_exception(it->second);
  }
}

Task<> FakeTunnel::prepare() {
  note("prepare");
  co_return;
}

Task<> FakeTunnel::reload() {
  note("reload");
  co_return;
}

Task<> FakeTunnel::start(Connection connection, Bytes) {
  note("start " + connection.id);
  active = true;
  co_return;
}

Task<> FakeTunnel::replace(Connection connection, Bytes) {
  note("replace " + connection.id);
  co_return;
}

Task<> FakeTunnel::stop() {
  note("stop");
  active = false;
  co_return;
}

Task<> FakeTunnel::block() {
  // Recorded directly rather than through note, so errors["block"] never makes block throw.
  calls.push_back("block");
  if (blockGate) co_await blockGate->wait();
}

Task<TunnelHealth> FakeTunnel::health() {
  note("health");
  if (healthGate) co_await healthGate->wait();
  if (healthReplies.empty()) throw std::logic_error("no health reply scripted");
  const TunnelHealth reply = healthReplies.front();
  // The last scripted reply stays queued: with replies {a, b} the calls get a, then b on every
  // later call.
  if (healthReplies.size() > 1) healthReplies.pop_front();
  co_return reply;
}

Task<Bytes> FakeTunnel::message(ProviderMessage) {
  note("message");
  co_return Bytes{};
}

void FakeAuthenticationSession::note(const std::string& call) {
  calls.push_back(call);
  const auto name = call.substr(0, call.find(' '));
  if (const auto it = errors.find(name); it != errors.end() && it->second) {
    std::rethrow_exception(it->second);
  }
}

Task<bool> FakeAuthenticationSession::restore() {
  note("restore");
  co_return restoreResult;
}

Task<> FakeAuthenticationSession::signIn(std::string username, std::string, std::string totp,
                                         bool remember) {
  // Recorded by hand rather than through note, so the password is left out; the scripted error is
  // only checked after the gate opens, and onSignedIn runs only when none is scripted.
  calls.push_back("signIn " + username + " " + totp + " " + (remember ? "true" : "false"));
  if (signInGate) co_await signInGate->wait();
  if (const auto it = errors.find("signIn"); it != errors.end()) std::rethrow_exception(it->second);
  if (onSignedIn) onSignedIn();
}

Task<> FakeAuthenticationSession::registerWithBrowser(bool remember) {
  calls.push_back(std::string("register ") + (remember ? "true" : "false"));
  if (signInGate) co_await signInGate->wait();
  if (const auto it = errors.find("register"); it != errors.end()) {
    std::rethrow_exception(it->second);
  }
  if (onSignedIn) onSignedIn();
}

Task<std::string> FakeAuthenticationSession::accessToken(bool forceRefresh) {
  note(std::string("accessToken ") + (forceRefresh ? "true" : "false"));
  co_return "token-1";
}

void FakeAuthenticationSession::cancelBrowserSignIn() { note("cancelBrowserSignIn"); }

void FakeAuthenticationSession::resetSession() { note("resetSession"); }

std::optional<std::string> MemoryUserDefaults::string(const std::string& key) const {
  const auto it = strings.find(key);
  return it == strings.end() ? std::nullopt : std::optional(it->second);
}

std::optional<bool> MemoryUserDefaults::boolean(const std::string& key) const {
  const auto it = booleans.find(key);
  return it == booleans.end() ? std::nullopt : std::optional(it->second);
}

void MemoryUserDefaults::setString(const std::string& key, const std::string& value) {
  strings[key] = value;
  // Counts every write, including one that stores the value already there.
  ++writes;
}

void MemoryUserDefaults::setBoolean(const std::string& key, bool value) {
  booleans[key] = value;
  ++writes;
}

TestResources::TestResources(
    const std::map<std::string, std::map<std::string, std::string>>& tables) {
  char pattern[] = "/tmp/vz-model-resources-XXXXXX";
  folder_ = ::mkdtemp(pattern);
  for (const auto& [code, entries] : tables) {
    const auto lproj = std::filesystem::path(folder_) / (code + ".lproj");
    // One folder per language, e.g. code "de" gives <folder>/de.lproj holding Localizable.po and,
    // after msgfmt, Localizable.mo.
    std::filesystem::create_directories(lproj);
    {
      std::ofstream po(lproj / "Localizable.po");
      po << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
      for (const auto& [key, text] : entries) {
        po << "msgid \"" << key << "\"\nmsgstr \"" << text << "\"\n\n";
      }
    }
    const auto command = "msgfmt -o '" + (lproj / "Localizable.mo").string() + "' '" +
                         (lproj / "Localizable.po").string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("msgfmt failed");
  }
  // The previous value is saved before overriding so the destructor can restore it, or unset the
  // variable when there was none.
  if (const char* previous = std::getenv("VUDEDAREZOR_RESOURCES")) previous_ = previous;
  ::setenv("VUDEDAREZOR_RESOURCES", folder_.c_str(), 1);
}

TestResources::~TestResources() {
  if (previous_) {
    ::setenv("VUDEDAREZOR_RESOURCES", previous_->c_str(), 1);
  } else {
    ::unsetenv("VUDEDAREZOR_RESOURCES");
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

ModelTest::ModelTest() {
  UserDefaults::setStandard(defaults);
  transport->fallback = [this](const URLRequest& request) -> HTTPResponse {
    // The same key format as requestLines: the method (GET when unset), the percent-encoded path,
    // then "?query" if any, e.g. "GET /api/v1/me".
    std::string line = request.method.value_or("GET") + " " + request.url->percentEncodedPath();
    if (request.url->query()) line += "?" + *request.url->query();
    const auto it = routes_.find(line);
    if (it == routes_.end()) throw std::logic_error("unexpected request " + line);
    const Reply reply = it->second.front();
    // Pops only while more than one reply is queued, so the last reply answers every later
    // request.
    if (it->second.size() > 1) it->second.pop_front();
    if (reply.error) std::rethrow_exception(reply.error);
    return HTTPResponse{Bytes(reply.body.begin(), reply.body.end()), reply.status};
  };
  makeModel();
}

ModelTest::~ModelTest() {
  // Order matters: the model's tasks are cancelled and run out while the model still exists, then
  // the model is released and the executor run again for work posted during destruction, and only
  // then are the process-wide defaults and arguments cleared for the next test.
  drain();
  model.reset();
  executor.runUntilIdle();
  UserDefaults::setStandard(nullptr);
  ProcessInfo::setArguments({});
}

void ModelTest::makeModel(std::vector<std::string> arguments) {
  if (model) drain();
  ProcessInfo::setArguments(std::move(arguments));
  // 300'000'000'000 ns is a 300-second session keep-alive; no login item is given.
  model = AppModel::make({.tunnel = tunnel,
                          .auth = auth,
                          .transport = transport,
                          .store = store,
                          .sessionKeepAliveNanoseconds = 300'000'000'000,
                          .executor = &executor,
                          .loginItem = nullptr,
                          .urlOpener = opener});
}

void ModelTest::route(const std::string& route, int status, std::string body) {
  routes_[route] = {Reply{status, std::move(body), nullptr}};
}

void ModelTest::routeReplies(const std::string& route,
                             std::vector<std::pair<int, std::string>> replies) {
  auto& queue = routes_[route];
  queue.clear();
  for (auto& [status, body] : replies) queue.push_back(Reply{status, std::move(body), nullptr});
}

void ModelTest::routeFailure(const std::string& route, std::exception_ptr error) {
  // Status and body go unused: the stored error is thrown for every request to this route.
  routes_[route] = {Reply{0, "", error}};
}

std::vector<std::string> ModelTest::requestLines() const {
  std::vector<std::string> lines;
  for (const auto& request : transport->requests) {
    std::string line = request.method.value_or("GET") + " " + request.url->percentEncodedPath();
    if (request.url->query()) line += "?" + *request.url->query();
    lines.push_back(line);
  }
  return lines;
}

std::optional<std::string> ModelTest::requestHeader(std::size_t index,
                                                    const std::string& name) const {
  const auto& fields = transport->requests.at(index).headerFields;
  const auto it = fields.find(name);
  return it == fields.end() ? std::nullopt : std::optional(it->second);
}

std::string ModelTest::requestBody(std::size_t index) const {
  const auto& body = transport->requests.at(index).body;
  return body ? bodyText(*body) : std::string();
}

void ModelTest::routeAccount(bool allowed) {
  route("GET /api/v1/me", 200, customerJSON());
  route("GET /api/v1/me/access", 200, accessJSON(allowed));
  route("GET /api/v1/locations", 200,
        "[" + locationJSON("eu", true, true) + "," + locationJSON("us", true, true) + "]");
  route("GET /api/v1/billing/subscription", 200, subscriptionJSON());
}

void ModelTest::drain() {
  if (!model) return;
  // Cancels the model's three task handles, then runs the executor until idle so the cancelled
  // tasks finish on the test thread.
  model->work.cancel();
  model->monitor.cancel();
  model->sessionKeepAlive.cancel();
  executor.runUntilIdle();
}

std::string customerJSON() {
  return R"({"id":"c-1","displayName":"Ada","email":"ada@example.test","emailVerified":true,)"
         R"("accountStatus":"ACTIVE"})";
}

std::string accessJSON(bool allowed) {
  return std::string(R"({"allowed":)") + (allowed ? "true" : "false") +
         R"(,"maxRegisteredDevices":5,"maxConcurrentDeviceConnections":2})";
}

std::string locationJSON(const std::string& id, bool allowed, bool available) {
  return R"({"id":")" + id + R"(","name":")" + id + R"( name","allowed":)" +
         (allowed ? "true" : "false") + R"(,"available":)" + (available ? "true" : "false") + "}";
}

std::string listJSON(const std::vector<std::string>& records) {
  // Appended piece by piece: g++ 12 at -O3 mistakes `"[" + std::string&&` for an overflow.
  std::string list = "[";
  for (const std::string& record : records) {
    // A comma goes before each record after the first: {"a","b"} gives "[a,b]", and no records
    // give "[]".
    if (list.size() > 1) list += ",";
    list += record;
  }
  list += "]";
  return list;
}

std::string subscriptionJSON() {
  return R"({"status":"active","plan":{"name":"Tavix"},"paidUntil":"2030-01-01T00:00:00Z"})";
}

std::string problemJSON(const std::string& code, const std::string& requestId) {
  return R"({"code":")" + code + R"(","detail":"d","status":409,"requestId":")" + requestId +
         R"("})";
}

}  // namespace vz::test
