// The simulated vendor service: one HTTPS listener on a loopback port that serves the API
// host, the identity host and the website host (told apart by the Host header), and a plain
// HTTP control listener on a second loopback port through which tests read what was asked and
// inject faults. It makes a throwaway CA at start and writes it to its state folder.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "tools/service-sim/crypto.h"
#include "tools/service-sim/http.h"
#include "tools/service-sim/state.h"

namespace vz::sim {

// The service's names, fixed at build time.
const std::string& apiHost();
const std::string& identityHost();
const std::string& websiteHost();
// "https://" + identity host + "/realms/tavixvpn".
const std::string& identityIssuer();
inline constexpr char kClientID[] = "tavixvpn-desktop";
inline constexpr char kRedirectURI[] = "http://127.0.0.1:43821/callback";

// The accounts and locations that the simulator starts with unless told otherwise.
const char* demoAccountsJson();

class ServiceSim {
 public:
  // The control API saves through this after each change.
  friend void installControl(httplib::Server& server, ServiceSim& sim);

  struct Options {
    // Created if missing; receives ca.pem and service-sim.json (and, kept, ca-key.pem and
    // state.json). Empty: a private temporary folder, removed with the simulator.
    std::filesystem::path stateDir;
    std::string accountsJson;  // empty: the demo accounts
    int port = 0;              // 0: an ephemeral port
    int controlPort = 0;
    bool logRequests = false;  // one line per request on stderr (no query, no secrets)
    // Keeps the CA, the signing keys and the service's records in the state folder, so that a
    // simulator started again on it goes on where this one stopped.
    bool persist = false;
  };

  explicit ServiceSim(Options options);
  ~ServiceSim();
  ServiceSim(const ServiceSim&) = delete;
  ServiceSim& operator=(const ServiceSim&) = delete;

  // Binds both ports on 127.0.0.1, writes ca.pem and service-sim.json, and serves on threads
  // of its own. When the state is kept, takes over the CA, the signing keys and the records
  // found in the state folder. Throws std::runtime_error when a port cannot be bound or a
  // stored file cannot be read.
  void start();
  // Stops both listeners and waits for them; idempotent.
  void stop();

  int port() const { return port_; }
  int controlPort() const { return controlPort_; }
  std::filesystem::path caFile() const { return options_.stateDir / "ca.pem"; }
  const std::string& caPem() const { return caPem_; }
  // curl's connect-to list that sends the three hosts' port 443 to the listener.
  std::string connectTo() const;
  State& state() { return state_; }
  TokenSigner& signer() { return signer_; }
  const TokenSigner& signer() const { return signer_; }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Reply> route(const std::string& host, const httplib::Request& req);
  // Waits `ms`, or less when the service stops; false when it stopped.
  bool pause(int ms);
  // Sends `reply`'s body as `fault`'s delivery says (chunked, trickled or cut off).
  void deliver(httplib::Response& res, Reply reply, const ReplyFault& fault);
  void writeInfo() const;
  // Writes the state file when the state changed since the last write; needs the state's lock.
  void saveLocked();

  Options options_;
  State state_;
  TokenSigner signer_;
  std::string caPem_;
  std::unique_ptr<httplib::SSLServer> server_;
  httplib::Server control_;
  std::thread serverThread_, controlThread_;
  int port_ = 0, controlPort_ = 0;
  bool ownsStateDir_ = false;
  std::string saved_;  // the state file's text as last written
  // Injected delays and trickled bodies wait on this, so stopping never waits for them.
  std::mutex stopMutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  // Requests read and not yet answered in full (httplib logs a request once its reply went
  // out). A stop lets them finish before it ends the idle connections.
  void requestArrived(const httplib::Request& req);
  void requestAnswered(const httplib::Request& req);
  std::set<const httplib::Request*> answering_;  // guarded by stopMutex_
  std::condition_variable answered_;
};

}  // namespace vz::sim
