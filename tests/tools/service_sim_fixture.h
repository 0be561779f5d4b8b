// A simulated service started in-process for each test, reached over real HTTPS (libcurl with
// the simulator's CA and connect-to list, as the client reaches it), with its control API read
// over plain HTTP.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/service-sim/service.h"

namespace vz::sim {

struct HttpReply {
  long status = 0;
  int curlCode = 0;  // CURLE_OK when the whole reply arrived
  std::string body;
  std::map<std::string, std::string> headers;
  nlohmann::json data() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request through libcurl. `connectTo` (curl's HOST:PORT:ADDR:PORT list entry) and `caFile`
// are used when given; `timeoutMs` 0 waits as long as the reply takes.
struct CurlRequest {
  std::string method = "GET";
  std::string url;
  std::string body;  // empty: none, and no Content-Length
  std::vector<std::string> headers;
  std::string connectTo;
  std::string caFile;
  long timeoutMs = 0;
};
HttpReply perform(const CurlRequest& request);

// The claims of a compact JWS, read without checking its signature.
nlohmann::json claimsOf(const std::string& idToken);
// The protected header of a compact JWS.
nlohmann::json headerOf(const std::string& idToken);

extern const char kDevicePublicKey[];  // a valid 32-byte key in Base64

class ServiceSimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts a simulator on `dir_` with `persist` as asked (the fixture's own is not persisted).
  std::unique_ptr<ServiceSim> startSim(bool persist);

  // One HTTPS request to `host`, reached through the simulator's port and trusted through its
  // CA only. An empty body sends none (and no Content-Length).
  HttpReply send(const std::string& method, const std::string& host, const std::string& target,
                 const std::string& body = "", std::vector<std::string> headers = {},
                 long timeoutMs = 0);
  // As send(), for a reply that may not arrive whole: the curl code is the caller's to check.
  HttpReply sendUnchecked(const std::string& method, const std::string& host,
                          const std::string& target, long timeoutMs = 0);
  // An API request with the fixture's bearer token (and the key, when not empty).
  HttpReply api(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& idempotencyKey = "");
  // The token endpoint with the desktop client's id and `form`.
  HttpReply token(const std::string& form);
  // A control request that must succeed; a null body makes it a GET.
  nlohmann::json control(const std::string& path, const nlohmann::json& body = nullptr);
  // A control request as sent, whatever its answer.
  HttpReply controlRaw(const std::string& method, const std::string& path,
                       const std::string& body = "");

  void signIn(const std::string& email = "active@example.test");
  nlohmann::json registrationBody(const std::string& publicKey = kDevicePublicKey) const;
  std::string registerDevice(const std::string& key = "registration-1",
                             const std::string& publicKey = kDevicePublicKey);
  HttpReply connect(const std::string& deviceId, const std::string& location,
                    const std::string& key);
  // Connects with operations that finish at once; returns the ready connection's id.
  std::string connectReady(const std::string& deviceId, const std::string& key);

  std::filesystem::path dir_;
  std::unique_ptr<ServiceSim> sim_;
  std::string token_;
};

}  // namespace vz::sim
