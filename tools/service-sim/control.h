// The simulator's control API: plain HTTP with JSON on its own loopback port, for tests and
// the demo. It reads what the service received and holds, injects faults, and resets.
#pragma once

#include <httplib.h>

namespace vz::sim {

class ServiceSim;

// Adds the control routes to `server`; they act on `sim`'s state.
void installControl(httplib::Server& server, ServiceSim& sim);

}  // namespace vz::sim
