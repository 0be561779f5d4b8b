// The simulator's control API: plain HTTP with JSON on its own loopback port, for tests and
// the demo. It reads what the service received and holds, injects faults, changes accounts at
// run time, and resets. Bodies are JSON objects; a POST that needs no fields may have none.
// Replies are JSON; a request that cannot be carried out is answered 400 with
// {"error": "..."}, an unknown one 404. The README's simulator section lists every route with
// its fields.
//
// Counts mean the same for every fault: N > 0 the next N matching requests, -1 every one until
// /faults/clear or /reset, 0 none (and clears the fault of that kind where only one is held).
// A path ending in "*" matches every path that starts with the rest.
#pragma once

#include <httplib.h>

namespace vz::sim {

class ServiceSim;

// Adds the control routes to `server`; they act on `sim`'s state.
void installControl(httplib::Server& server, ServiceSim& sim);

}  // namespace vz::sim
