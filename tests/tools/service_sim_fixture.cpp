/*
 * Drives a simulator from tests. `perform` sends one libcurl request and gathers status, body and
 * headers. `send` and `sendUnchecked` aim it at a named host mapped onto the simulator's port,
 * trusting only its CA. `api`, `token` and `control` add bearer auth, form or JSON on top, and
 * `api` uses the `token_` that `signIn` sets. `SetUp` gives each test its own temporary directory
 * and a running simulator, which `TearDown` stops and removes. `claimsOf` and `headerOf` read
 * token parts through a base64url decode.
 */
#include "tests/tools/service_sim_fixture.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>

namespace vz::sim {
namespace {

using nlohmann::json;

// Returning a count other than `size*count` makes curl abort the transfer, so the whole chunk is
// appended and counted.
size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// curl calls this once per header line, including the status line and the closing blank line;
// lines without a colon are skipped. A repeated header name keeps its last value. Names are kept
// as sent, so lookups are case-sensitive.
size_t appendHeader(char* data, size_t size, size_t count, void* out) {
  const std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[line.substr(0, colon)] = value;
  }
  return size * count;
}

// Base64url without padding, decoded the plain way.
std::string unbase64url(std::string text) {
  // `EVP_DecodeBlock` takes the standard alphabet with padding, so "-" and "_" are mapped back and
  // "=" is added up to a multiple of 4, e.g. 22 characters become 24.
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  // Three bytes per four characters, plus slack.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // A negative result means a decode error and leaves an empty string. `EVP_DecodeBlock` also
  // counts padding as zero bytes, so trailing NULs are trimmed.
  out.resize(static_cast<size_t>(std::max(n, 0)));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

}  // namespace

const char kDevicePublicKey[] = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// The reply is returned whatever happens; `status` stays 0 when no response line arrived, and
// `curlCode` tells why.
HttpReply perform(const CurlRequest& request) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* connectTo = nullptr;
  // An empty `connectTo` leaves the list null, so curl resolves the host itself.
  if (!request.connectTo.empty()) connectTo = curl_slist_append(nullptr, request.connectTo.c_str());
  curl_slist* headerList = nullptr;
  for (const auto& h : request.headers) headerList = curl_slist_append(headerList, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  if (!request.caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
    // A null CA path means only `caFile` is trusted.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // A custom method is needed because setting POST fields would otherwise make the request a POST.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty()) {
    // The body is not copied here, but `request` outlives `curl_easy_perform`. The explicit size
    // lets the body hold NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  // Signals are not used for timeouts, since several threads may run `perform` at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  reply.curlCode = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headerList);
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(curl);
  return reply;
}

json claimsOf(const std::string& idToken) {
  const size_t a = idToken.find('.');
  const size_t b = idToken.find('.', a + 1);
  // The claims are the part between the first and second dots.
  return json::parse(unbase64url(idToken.substr(a + 1, b - a - 1)));
}

json headerOf(const std::string& idToken) {
  return json::parse(unbase64url(idToken.substr(0, idToken.find('.'))));
}

void ServiceSimTest::SetUp() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The directory name joins the process id and the test name, and it is cleared first so files
  // left by an earlier run do not leak in.
  dir_ = std::filesystem::temp_directory_path() /
         ("vz-service-sim-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir_);
  sim_ = startSim(false);
}

void ServiceSimTest::TearDown() {
  if (sim_) sim_->stop();
  std::filesystem::remove_all(dir_);
  curl_global_cleanup();
}

std::unique_ptr<ServiceSim> ServiceSimTest::startSim(bool persist) {
  ServiceSim::Options options{dir_, "", 0, 0, false};
  options.persist = persist;
  auto sim = std::make_unique<ServiceSim>(options);
  sim->start();
  return sim;
}

HttpReply ServiceSimTest::send(const std::string& method, const std::string& host,
                               const std::string& target, const std::string& body,
                               std::vector<std::string> headers, long timeoutMs) {
  // `connectTo` sends `host:443` to the simulator's local port, while the URL keeps the host name
  // for the TLS certificate check.
  CurlRequest request{method,
                      "https://" + host + target,
                      body,
                      std::move(headers),
                      host + ":443:127.0.0.1:" + std::to_string(sim_->port()),
                      sim_->caFile().string(),
                      timeoutMs};
  HttpReply reply = perform(request);
  // EXPECT rather than ASSERT, so the reply still reaches the caller.
  EXPECT_EQ(reply.curlCode, CURLE_OK) << method << " " << target << ": "
                                      << curl_easy_strerror(static_cast<CURLcode>(reply.curlCode));
  return reply;
}

HttpReply ServiceSimTest::sendUnchecked(const std::string& method, const std::string& host,
                                        const std::string& target, long timeoutMs) {
  return perform({method,
                  "https://" + host + target,
                  "",
                  {},
                  host + ":443:127.0.0.1:" + std::to_string(sim_->port()),
                  sim_->caFile().string(),
                  timeoutMs});
}

HttpReply ServiceSimTest::api(const std::string& method, const std::string& target,
                              const std::string& body, const std::string& idempotencyKey) {
  std::vector<std::string> headers = {"Authorization: Bearer " + token_,
                                      "Accept: application/json"};
  if (!body.empty()) headers.push_back("Content-Type: application/json");
  if (!idempotencyKey.empty()) headers.push_back("Idempotency-Key: " + idempotencyKey);
  return send(method, apiHost(), target, body, headers);
}

HttpReply ServiceSimTest::token(const std::string& form) {
  return send("POST", identityHost(), "/realms/tavixvpn/protocol/openid-connect/token",
              "client_id=tavixvpn-desktop&" + form,
              {"Content-Type: application/x-www-form-urlencoded"});
}

// Control requests go over plain HTTP to the control port, with no CA or connect-to mapping.
HttpReply ServiceSimTest::controlRaw(const std::string& method, const std::string& path,
                                     const std::string& body) {
  CurlRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(sim_->controlPort()) + path;
  request.body = body;
  if (!body.empty()) request.headers = {"Content-Type: application/json"};
  return perform(request);
}

json ServiceSimTest::control(const std::string& path, const json& body) {
  const HttpReply reply =
      body.is_null() ? controlRaw("GET", path) : controlRaw("POST", path, body.dump());
  EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
  return reply.data();
}

void ServiceSimTest::signIn(const std::string& email) {
  // Only the access token of the grant is kept.
  token_ = control("/sessions", {{"email", email}})["access_token"];
}

json ServiceSimTest::registrationBody(const std::string& publicKey) const {
  return {{"clientVersion", "linux/0.1.0"},
          {"name", "desk"},
          {"platform", "LINUX"},
          {"publicKey", publicKey}};
}

std::string ServiceSimTest::registerDevice(const std::string& key, const std::string& publicKey) {
  HttpReply reply = api("POST", "/api/v1/devices", registrationBody(publicKey).dump(), key);
  EXPECT_EQ(reply.status, 201) << reply.body;
  // Gives an empty id when registration fails, which callers can test for.
  return reply.data().value("id", "");
}

HttpReply ServiceSimTest::connect(const std::string& deviceId, const std::string& location,
                                  const std::string& key) {
  return api("POST", "/api/v1/vpn/connections",
             json{{"deviceId", deviceId}, {"locationId", location}}.dump(), key);
}

std::string ServiceSimTest::connectReady(const std::string& deviceId, const std::string& key) {
  // Zero-second operations make the operation SUCCEEDED at its first read. If the connect fails,
  // the "x" fallback gives an operation path that does not succeed.
  control("/settings", {{"operationSeconds", 0}});
  const HttpReply reply = connect(deviceId, "eu", key);
  EXPECT_EQ(reply.status, 202) << reply.body;
  const json op = api("GET", "/api/v1/operations/" + reply.data().value("id", "x")).data();
  EXPECT_EQ(op["status"], "SUCCEEDED") << op;
  return op.value("connectionId", "");
}

}  // namespace vz::sim
