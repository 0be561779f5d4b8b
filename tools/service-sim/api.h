// The simulated REST API under "/api/v1/": accounts, locations, devices, connections with
// leases, asynchronous operations and sign-in sessions, with bearer tokens and Idempotency-Key.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "tools/service-sim/http.h"
#include "tools/service-sim/state.h"

namespace vz::sim {

// Answers a request to the API host, or nothing when the API does not define the method and
// path. A refused request throws `Problem`.
std::optional<Reply> handleAPI(State& state, const httplib::Request& request);

// The wire form of the records, also used by the control API's state dump.
json deviceJson(const Device& device);
json connectionJson(const Connection& connection);
json operationJson(const Operation& operation);

}  // namespace vz::sim
