// service-sim: runs the simulated vendor service until SIGINT or SIGTERM.
//   service-sim --port P --control-port C [--state-dir DIR] [--accounts FILE] [--log-requests]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/service-sim/service.h"

namespace {

// Prints the usage text and returns 2, the exit status for any bad, unknown or missing argument.
int usage() {
  std::cerr << "usage: service-sim --port P --control-port C [--state-dir DIR] "
               "[--accounts FILE] [--log-requests]\n"
               "  P and C may be 0 for ports chosen by the system.\n"
               "  With --state-dir, the CA, keys and records are kept in DIR, and a simulator\n"
               "  started again on DIR goes on where it stopped; without it, each start is\n"
               "  fresh.\n";
  return 2;
}

// Accepts only a whole decimal number from 0 to 65535: "", "80x" and "70000" all fail. port is
// left unchanged on failure.
bool parsePort(const std::string& text, int& port) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vz::sim::ServiceSim::Options options;
  bool havePort = false, haveControl = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A flag that needs a value but comes last falls through to usage instead of reading past
    // argv.
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      havePort = parsePort(argv[++i], options.port);
      if (!havePort) return usage();
    } else if (arg == "--control-port" && hasValue) {
      haveControl = parsePort(argv[++i], options.controlPort);
      if (!haveControl) return usage();
    } else if (arg == "--state-dir" && hasValue) {
      options.stateDir = argv[++i];
      // Naming a state directory turns persistence on. Without it, each start is fresh.
      options.persist = true;
    } else if (arg == "--accounts" && hasValue) {
      std::ifstream file(argv[++i]);
      std::stringstream text;
      text << file.rdbuf();
      // A file that cannot be opened leaves the stream failed, and the simulator exits with status
      // 1 before starting.
      if (!file) {
        std::cerr << "service-sim: cannot read " << argv[i] << "\n";
        return 1;
      }
      options.accountsJson = text.str();
    } else if (arg == "--log-requests") {
      options.logRequests = true;
    } else {
      return usage();
    }
  }
  // Both ports are required, even when given as 0.
  if (!havePort || !haveControl) return usage();

  // The signals are taken by sigwait below; blocking them first keeps every thread that the
  // service starts from receiving them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    // Any exception from construction, start or stop is printed and gives exit status 1.
    vz::sim::ServiceSim sim(options);
    sim.start();
    std::cout << "service-sim listening on 127.0.0.1:" << sim.port() << " (HTTPS) for "
              << vz::sim::apiHost() << ", " << vz::sim::identityHost() << ", "
              << vz::sim::websiteHost() << "\n"
              << "control API: http://127.0.0.1:" << sim.controlPort() << "/\n"
              << "CA file: " << sim.caFile().string() << "\n"
              << "connect-to: " << sim.connectTo() << "\n"
              << "  export VUDEDAREZOR_CA_FILE=" << sim.caFile().string() << "\n"
              << "  export VUDEDAREZOR_CONNECT_TO=" << sim.connectTo() << "\n"
              << std::flush;
    int received = 0;
    // Waits until either blocked signal arrives. Which one it was is not examined.
    sigwait(&signals, &received);
    std::cout << "service-sim: stopping\n" << std::flush;
    sim.stop();
  } catch (const std::exception& e) {
    std::cerr << "service-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
