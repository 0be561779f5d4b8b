// The simulator's control API: plain HTTP with JSON on its own loopback port, for tests and
// the demo. It reads what the service received and holds, injects faults, and resets.
// Replies are JSON; a bad request is answered 400 with {"error": "..."}.
//
//   GET  /info                        ports, CA file, connect-to list
//   GET  /requests                    every received request: seq, time, method, host, path,
//                                     query, headers (no Authorization), authorization (bool),
//                                     idempotencyKey, body (secret form fields redacted), status,
//                                     refused
//   GET  /refused                     the requests answered 404 because the service does not
//                                     define them
//   GET  /state                       accounts, devices, connections, operations, sessions
//   POST /reset                       back to the loaded accounts; clears everything else
//   POST /settings                    {operationSeconds, leaseSeconds, accessTokenSeconds}
//   POST /clock                       {advanceSeconds}: moves the service's clock on
//   POST /faults/status               {path, method?, status, code?, count? (default 1, -1 for
//                                     ever)}: answer the next requests with a Problem
//   POST /faults/delay                {path, method?, delayMs, count?}: answer them late
//   POST /faults/operations           {outcome: hold|fail|succeed, errorCode?, kind?, count?}:
//                                     the outcome of operations created from now on
//   POST /operations/{id}             {outcome: succeed|fail, errorCode?}: end one now
//   POST /faults/revoke-device        {deviceId}
//   POST /faults/access               {email, allowed, denialCode?}
//   POST /faults/revoke-refresh-tokens {email?}: every refresh token (of that account)
//   POST /faults/rate-limit           {count}: the next password grants get 429
//   POST /faults/password-grant       {enabled}: false answers "unauthorized_client"
//   POST /faults/clear                all faults off (state and logs stay)
//   POST /identity/auto-login         {email} or {error}: the registration page redirects at
//                                     once with a code for that account, or with that error;
//                                     {} turns it off
//   POST /sessions                    {email}: a token reply for a new session of the account
#pragma once

#include <httplib.h>

namespace vz::sim {

class ServiceSim;

// Adds the control routes to `server`; they act on `sim`'s state.
void installControl(httplib::Server& server, ServiceSim& sim);

}  // namespace vz::sim
