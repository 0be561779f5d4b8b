// 200 sequential GETs of a small JSON body from a local HTTPS server through DirectTransport,
// against one curl process fetching the same URL 200 times with the same connect-to and CA
// options, alternating in the same run. Prints each round and the median ratio (ours / curl).
//
// DirectTransport trusts the system's store plus the test CA; curl's --cacert replaces its
// store, so curl is given a file with both, and each side loads the same anchors once a round.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/async/event_loop.h"
#include "core/direct_transport.h"
#include "core/environment.h"
#include "tests/support/https_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 200;
constexpr int kRounds = 11;

vz::Task<std::size_t> fetchSequentially(vz::DirectTransport* transport, vz::URL url) {
  std::size_t bytes = 0;
  for (int i = 0; i < kRequests; ++i) {
    vz::URLRequest request;
    request.url = url;
    const auto response = co_await transport->send(std::move(request));
    if (response.status != 200) throw std::runtime_error("unexpected status");
    bytes += response.body.size();
  }
  co_return bytes;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// libcurl's built-in CA bundle: the system's trust store.
std::string systemBundle() {
  CURL* easy = curl_easy_init();
  char* path = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &path);
  std::ostringstream text;
  if (path != nullptr) text << std::ifstream(path).rdbuf();
  curl_easy_cleanup(easy);
  return text.str();
}

}  // namespace

int main() {
  const std::string host = vz::Environment::apiHost();
  vz::testtls::HTTPSTestServer server({host});
  server.routes().Get("/api/v1/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"accountStatus":"ACTIVE","email":"a@example.test","emailVerified":true,)"
                    R"("id":"c-1"})",
                    "application/json");
  });
  server.start();
  const std::string url = "https://" + host + "/api/v1/me";

  const auto bothStores = server.caFile().parent_path() / "system-and-test.pem";
  {
    std::ofstream out(bothStores);
    out << systemBundle() << std::ifstream(server.caFile()).rdbuf();
  }
  std::string command = "curl --silent --show-error --fail --connect-to " + server.connectTo(host) +
                        " --cacert " + bothStores.string();
  for (int i = 0; i < kRequests; ++i) command += " " + url;
  command += " > /dev/null";

  vz::DirectTransport::Options options;
  options.connectTo = {server.connectTo(host)};
  options.extraCAFile = server.caFile();

  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    // Alternate which side goes first, so a drift in machine load favours neither.
    double ours = 0;
    double curl = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side + round) % 2 == 0) {
        // A fresh transport each round: like the curl process, it pays for its connection.
        const auto start = Clock::now();
        vz::EventLoop loop;  // outlives the transport's network thread
        vz::DirectTransport transport(options);
        vz::runBlocking(loop, fetchSequentially(&transport, *vz::URL::parse(url)));
        ours = seconds(Clock::now() - start);
      } else {
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) {
          std::fprintf(stderr, "the curl process failed\n");
          return 1;
        }
        curl = seconds(Clock::now() - start);
      }
    }

    ratios.push_back(ours / curl);
    std::printf("round %d: DirectTransport %.1f ms, curl %.1f ms, ratio %.2f\n", round + 1,
                ours * 1000, curl * 1000, ours / curl);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio (DirectTransport / curl) over %d rounds of %d GETs: %.2f\n", kRounds,
              kRequests, ratios[ratios.size() / 2]);
  return 0;
}
