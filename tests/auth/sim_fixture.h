// The simulated service in-process, reached over real HTTPS by DirectTransports that trust its
// CA and send its hosts to its loopback port, with an EventLoop to run the session on.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/async/event_loop.h"
#include "core/direct_transport.h"
#include "tools/service-sim/service.h"

namespace vz::testing {

class SimFixture {
 public:
  explicit SimFixture(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() /
             ("vz-auth-" + std::to_string(::getpid()) + "-" + name)) {
    sim_ = std::make_unique<sim::ServiceSim>(sim::ServiceSim::Options{dir_, "", 0, 0, false});
    sim_->start();
  }
  ~SimFixture() {
    sim_->stop();
    std::filesystem::remove_all(dir_);
  }

  /// A transport that reaches the simulator as the client reaches the service.
  std::shared_ptr<DirectTransport> makeTransport() const {
    DirectTransport::Options options;
    std::stringstream entries(sim_->connectTo());
    for (std::string entry; std::getline(entries, entry, ',');) options.connectTo.push_back(entry);
    options.extraCAFile = sim_->caFile();
    return std::make_shared<DirectTransport>(options);
  }

  sim::ServiceSim& sim() { return *sim_; }
  const std::filesystem::path& dir() const { return dir_; }

  /// The simulator's id of the account with `email`.
  std::string accountID(const std::string& email) {
    std::lock_guard lock(sim_->state().mutex);
    return sim_->state().accountByEmail(email)->id;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<sim::ServiceSim> sim_;
};

}  // namespace vz::testing
