/*
 * Registers the control routes in a private list matched by method and whole-path regex, and sends
 * every GET and POST, plus body-less requests caught before httplib's routing, through one
 * dispatch lambda. Dispatch records the request with the sim, parses the body as a JSON object,
 * takes the state's mutex, settles operations, runs the matched route's action, answers its JSON
 * and then calls saveLocked. Any exception becomes a 400 with {"error"}, and no match becomes a
 * 404. The anonymous-namespace helpers turn body fields into fault records, outcomes and
 * deliveries. They also build the state dump from the API's wire forms plus fields only the
 * control side shows.
 */
#include "tools/service-sim/control.h"

#include <strings.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <vector>

#include "tools/service-sim/api.h"
#include "tools/service-sim/crypto.h"
#include "tools/service-sim/identity.h"
#include "tools/service-sim/service.h"

namespace vz::sim {
namespace {

// A control request that cannot be carried out; answered 400 with {"error": ...}.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Maps the body's outcome text to Outcome; any other text throws BadRequest, which dispatch
// answers with 400.
Outcome outcomeNamed(const std::string& name) {
  if (name == "succeed") return Outcome::succeed;
  if (name == "fail") return Outcome::fail;
  if (name == "hold") return Outcome::hold;
  throw BadRequest("outcome must be succeed, fail or hold");
}

// Counts mean the same for every fault: N > 0 the next N matching requests, -1 every one until
// cleared, 0 none.
int countOf(const json& body, int fallback) {
  // `fallback` applies only when "count" is absent, so each route picks its own default: 1 for
  // one-shot faults such as /faults/status, -1 for lasting ones such as /faults/delay. A
  // non-number count throws nlohmann's type_error, which dispatch also turns into 400.
  const int count = body.value("count", fallback);
  if (count < -1) throw BadRequest("count must be -1, 0 or more");
  return count;
}

// Echoes the settings in the form /settings accepts, with keepFailedConnections shown as the text
// "keep" or "drop".
json settingsJson(const Settings& s) {
  return {{"operationSeconds", s.operationSeconds},
          {"leaseSeconds", s.leaseSeconds},
          {"accessTokenSeconds", s.accessTokenSeconds},
          {"failedConnections", s.keepFailedConnections ? "keep" : "drop"},
          {"refreshIdleSeconds", s.refreshIdleSeconds},
          {"refreshMaxSeconds", s.refreshMaxSeconds}};
}

// The four names map one-to-one to Delivery; /faults/reply uses "whole" when the field is absent.
Delivery deliveryNamed(const std::string& name) {
  if (name == "whole") return Delivery::whole;
  if (name == "chunked") return Delivery::chunked;
  if (name == "trickle") return Delivery::trickle;
  if (name == "cut") return Delivery::cut;
  throw BadRequest("delivery must be whole, chunked, trickle or cut");
}

// Each entry is parsed as a JSON pointer and written back with to_string, so a malformed pointer
// throws (400) and the stored text is the library's normalized form. An absent field gives an
// empty list; a non-string entry throws.
std::vector<std::string> pointers(const json& body, const char* name) {
  std::vector<std::string> out;
  const json list = body.value(name, json::array());
  for (const json& p : list) {
    out.push_back(json::json_pointer(p.get<std::string>()).to_string());
  }
  return out;
}

// The fields of /faults/reply (and /faults/status, which always has a status).
ReplyFault replyFaultFrom(const json& b, int count) {
  // Fields read with value(name, f.x) keep the ReplyFault defaults when absent, so code,
  // chunkBytes, intervalMs and cutAfter need not be sent.
  ReplyFault f;
  f.method = b.value("method", "");
  // `path` is the one required field; at() throws out_of_range when it is missing, answered 400.
  f.path = b.at("path").get<std::string>();
  f.remaining = count;
  // Status stays empty here when absent; /faults/reply may leave it so, while /faults/status fills
  // in 500.
  if (b.contains("status")) {
    f.status = b["status"].get<int>();
    if (*f.status < 100 || *f.status > 599) throw BadRequest("status must be 100 to 599");
  }
  f.code = b.value("code", f.code);
  if (b.contains("body")) f.body = b["body"].get<std::string>();
  // Read after "body", so bodyBase64 wins when both are given; text that decodeBase64 refuses is a
  // 400, not an empty body.
  if (b.contains("bodyBase64")) {
    f.body = decodeBase64(b["bodyBase64"].get<std::string>());
    if (!f.body) throw BadRequest("bodyBase64 is not Base64");
  }
  f.contentType = b.value("contentType", "");
  const json headers = b.value("headers", json::object());
  for (const auto& [name, value] : headers.items()) {
    // A Content-Type inside "headers" is matched case-insensitively and overrides the contentType
    // field. It is kept out of the header list so the reply carries it only once.
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      f.contentType = value.get<std::string>();
    } else {
      f.headers.emplace_back(name, value.get<std::string>());
    }
  }
  f.set = json::object();
  const json set = b.value("set", json::object());
  for (const auto& [pointer, value] : set.items()) {
    // Keys of "set" are normalized the same way as the pointer lists, so two spellings of one
    // pointer land on one entry.
    f.set[json::json_pointer(pointer).to_string()] = value;
  }
  f.remove = pointers(b, "remove");
  f.upperCase = pointers(b, "upperCase");
  f.padTo = b.value("padTo", size_t{0});
  f.delivery = deliveryNamed(b.value("delivery", "whole"));
  f.chunkBytes = b.value("chunkBytes", f.chunkBytes);
  f.intervalMs = b.value("intervalMs", f.intervalMs);
  f.cutAfter = b.value("cutAfterBytes", f.cutAfter);
  // The checks run after every field is read, so a value left at its default is checked as well as
  // a sent one.
  if (f.chunkBytes == 0) throw BadRequest("chunkBytes must be 1 or more");
  if (f.intervalMs < 0) throw BadRequest("intervalMs must not be negative");
  return f;
}

// Looks the account up by the body's "email"; when none has it the request fails with 400.
Account& accountNamed(State& state, const json& body) {
  Account* a = state.accountByEmail(body.value("email", ""));
  if (a == nullptr) throw BadRequest("no account with that email");
  return *a;
}

// All six arrays are created up front, so an empty collection still appears as []. Devices add
// accountId, publicKey, platform and clientVersion to the API's wire form, connections add
// accountId and operations add kind.
json stateDump(State& state) {
  json out = {{"accounts", json::array()},    {"devices", json::array()},
              {"connections", json::array()}, {"operations", json::array()},
              {"sessions", json::array()},    {"locations", json::array()}};
  for (const Account& a : state.accounts) {
    out["accounts"].push_back(
        {{"id", a.id}, {"email", a.email}, {"access", a.access}, {"subscription", a.subscription}});
  }
  for (const Device& d : state.devices) {
    json entry = deviceJson(d);
    entry["accountId"] = d.accountId;
    entry["publicKey"] = d.publicKey;
    entry["platform"] = d.platform;
    entry["clientVersion"] = d.clientVersion;
    out["devices"].push_back(entry);
  }
  for (const auto& [id, c] : state.connections) {
    json entry = connectionJson(c);
    entry["accountId"] = c.accountId;
    out["connections"].push_back(entry);
  }
  for (const auto& [id, op] : state.operations) {
    json entry = operationJson(op);
    entry["kind"] = op.kind;
    out["operations"].push_back(entry);
  }
  for (const Location& l : state.locations) {
    out["locations"].push_back({{"id", l.id},
                                {"name", l.name},
                                {"region", l.region},
                                {"allowed", l.allowed},
                                {"available", l.available}});
  }
  for (const Session& s : state.sessions) {
    out["sessions"].push_back({{"id", s.id}, {"accountId", s.accountId}, {"active", s.active}});
  }
  return out;
}

}  // namespace

// Routes are added after the handlers are installed; that works because the handlers hold copies
// of the shared route list described below.
void installControl(httplib::Server& server, ServiceSim& sim) {
  State& state = sim.state();
  // The routes are matched here rather than by httplib, so that a POST without a body (which
  // httplib refuses before routing) reaches them as well.
  using Action = std::function<json(const json& body, const std::smatch& match)>;
  struct Route {
    std::string method;
    std::regex pattern;
    Action action;
  };
  // Held by shared_ptr so the dispatch lambda, copied into the GET, POST and pre-routing handlers,
  // shares one vector with `add`, and routes pushed later are seen by all of them.
  auto routes = std::make_shared<std::vector<Route>>();
  auto add = [&routes](const char* method, const char* pattern, Action action) {
    routes->push_back({method, std::regex(pattern), std::move(action)});
  };
  // Every control route runs under the state's lock with the operations settled, takes a JSON
  // object body (or none) and answers JSON.
  auto dispatch = [routes, &state, &sim](const httplib::Request& req, httplib::Response& res) {
    // Called before matching, so unknown control paths are recorded too.
    sim.requestArrived(req);
    // The smatch refers into the string it matched, so the path is copied into a local that lives
    // until the action has read its groups.
    const std::string path = req.path;
    std::smatch match;
    for (const Route& route : *routes) {
      // The first route whose method matches and whose regex matches the whole path wins. The
      // [^/]+ groups cannot span a slash, so /devices/x and /devices/x/delete never match the same
      // route.
      if (route.method != req.method || !std::regex_match(path, match, route.pattern)) continue;
      try {
        // An empty body becomes {} so a POST without one reads every default; parse with
        // exceptions off yields a discarded value for bad JSON instead of throwing.
        json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) throw BadRequest("body must be an object");
        // Settling after taking the lock means the action sees operations already moved to where
        // the current clock puts them.
        std::lock_guard lock(state.mutex);
        state.settle();
        res.set_content(dumpJson(route.action(body, match)), "application/json");
        // Reached only when the action returned; a throwing action skips the save and answers 400
        // instead.
        sim.saveLocked();
      } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(dumpJson(json{{"error", e.what()}}), "application/json");
      }
      return;
    }
    res.status = 404;
    res.set_content(dumpJson(json{{"error", "no such control request"}}), "application/json");
  };
  server.Get(".*", dispatch).Post(".*", dispatch);
  // Requests that carry a body length or transfer encoding return Unhandled and go on to httplib's
  // normal routing and the ".*" handlers; those without one are answered here and marked Handled.
  server.set_pre_routing_handler([dispatch](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  add("GET", "/info", [&sim](const json&, const std::smatch&) {
    return json{{"port", sim.port()},
                {"controlPort", sim.controlPort()},
                {"caFile", sim.caFile().string()},
                {"connectTo", sim.connectTo()}};
  });
  add("GET", "/requests",
      [&state](const json&, const std::smatch&) { return json(state.requests); });
  // Filters the recorded requests to those whose "refused" field is true.
  add("GET", "/refused", [&state](const json&, const std::smatch&) {
    json out = json::array();
    for (const json& r : state.requests) {
      if (r["refused"] == true) out.push_back(r);
    }
    return out;
  });
  add("GET", "/state", [&state](const json&, const std::smatch&) { return stateDump(state); });
  add("POST", "/reset", [&state](const json&, const std::smatch&) {
    state.reset();
    return json::object();
  });
  // Each setting keeps its value when absent; the reply echoes all settings, so an empty body
  // reads them.
  add("POST", "/settings", [&state](const json& b, const std::smatch&) {
    Settings& s = state.settings;
    s.operationSeconds = b.value("operationSeconds", s.operationSeconds);
    s.leaseSeconds = b.value("leaseSeconds", s.leaseSeconds);
    s.accessTokenSeconds = b.value("accessTokenSeconds", s.accessTokenSeconds);
    s.refreshIdleSeconds = b.value("refreshIdleSeconds", s.refreshIdleSeconds);
    s.refreshMaxSeconds = b.value("refreshMaxSeconds", s.refreshMaxSeconds);
    if (b.contains("failedConnections")) {
      // Assigning to std::string throws for a non-string value, which becomes 400.
      const std::string mode = b["failedConnections"];
      if (mode != "keep" && mode != "drop") throw BadRequest("failedConnections: keep or drop");
      s.keepFailedConnections = mode == "keep";
    }
    return settingsJson(s);
  });
  // Moves the simulated clock by adding to state.offset, then settles again because dispatch
  // settled at the earlier time. An absent advanceSeconds just reports the current time.
  add("POST", "/clock", [&state](const json& b, const std::smatch&) {
    state.offset += std::chrono::seconds(b.value("advanceSeconds", 0));
    state.settle();
    return json{{"now", isoDate(state.now())}};
  });
  add("POST", "/faults/status", [&state](const json& b, const std::smatch&) {
    ReplyFault fault = replyFaultFrom(b, countOf(b, 1));
    // A status fault always carries a status: with none given it is 500.
    if (!fault.status) fault.status = 500;
    // A count of 0 adds nothing; faults accumulate in a list, so each call adds another.
    if (fault.remaining != 0) state.faults.replies.push_back(fault);
    return json::object();
  });
  add("POST", "/faults/reply", [&state](const json& b, const std::smatch&) {
    const ReplyFault fault = replyFaultFrom(b, countOf(b, 1));
    if (fault.remaining != 0) state.faults.replies.push_back(fault);
    return json::object();
  });
  add("POST", "/faults/delay", [&state](const json& b, const std::smatch&) {
    // Defaults to -1, so a delay lasts until /faults/clear or /reset; path and delayMs are
    // required.
    const int count = countOf(b, -1);
    if (count != 0) {
      state.faults.delays.push_back({b.value("method", ""), b.at("path").get<std::string>(),
                                     b.at("delayMs").get<int>(), count});
    }
    return json::object();
  });
  add("POST", "/faults/operations", [&state](const json& b, const std::smatch&) {
    const int count = countOf(b, -1);
    // Only one operation fault is held, so it is reset first and a count of 0 leaves none; the
    // default outcome is hold.
    state.faults.operations.reset();
    if (count != 0) {
      state.faults.operations =
          OperationFault{outcomeNamed(b.value("outcome", "hold")), b.value("errorCode", ""),
                         b.value("kind", ""), count};
    }
    return json::object();
  });
  add("POST", R"(/operations/([^/]+))", [&state](const json& b, const std::smatch& m) {
    auto it = state.operations.find(m[1].str());
    if (it == state.operations.end()) throw BadRequest("no such operation");
    // Finishes the operation now with the given outcome, succeed by default, and returns its new
    // wire form.
    state.finish(it->second, outcomeNamed(b.value("outcome", "succeed")), b.value("errorCode", ""));
    return operationJson(it->second);
  });
  add("POST", R"(/connections/([^/]+)/expire)", [&state](const json&, const std::smatch& m) {
    auto it = state.connections.find(m[1].str());
    if (it == state.connections.end()) throw BadRequest("no such connection");
    // The lease moves back to now unless it already ended earlier: a lease ending in ten minutes
    // becomes now, one that ended five minutes ago stays. Only READY turns to EXPIRED; other
    // statuses are kept.
    it->second.leaseExpiresAt = std::min(it->second.leaseExpiresAt, state.now());
    if (it->second.status == "READY") it->second.status = "EXPIRED";
    return connectionJson(it->second);
  });
  add("POST", "/connections/purge-expired", [&state](const json&, const std::smatch&) {
    return json{{"purged", state.purgeExpired()}};
  });
  add("POST", R"(/locations/([^/]+))", [&state](const json& b, const std::smatch& m) {
    const std::string id = m[1];
    // With "remove" true the location is deleted and nothing else is read; an unknown id is a 400.
    if (b.value("remove", false)) {
      if (std::erase_if(state.locations, [&](auto& l) { return l.id == id; }) == 0) {
        throw BadRequest("no such location");
      }
      return json::object();
    }
    Location* l = state.location(id);
    if (l == nullptr) {
      Location added;
      added.id = id;
      // A new location must have a name; an existing one keeps its name when none is sent.
      added.name = b.at("name").get<std::string>();
      for (const Location& other : state.locations) {
        // The new index is one past the largest in use, for example 3 when indexes 0 and 2 exist.
        added.index = std::max(added.index, other.index + 1);
      }
      added.serverKey = randomBytes(32);
      state.locations.push_back(added);
      // `l` points into state.locations; nothing below adds to the vector, so the pointer stays
      // valid.
      l = &state.locations.back();
    }
    l->name = b.value("name", l->name);
    l->region = b.value("region", l->region);
    l->allowed = b.value("allowed", l->allowed);
    l->available = b.value("available", l->available);
    return json{{"id", l->id},
                {"name", l->name},
                {"region", l->region},
                {"allowed", l->allowed},
                {"available", l->available}};
  });
  add("POST", "/accounts/update", [&state](const json& b, const std::smatch&) {
    Account& a = accountNamed(state, b);
    if (b.contains("access")) {
      if (!b["access"].is_object()) throw BadRequest("access is a merge patch");
      // merge_patch follows JSON Merge Patch: given keys are replaced, keys set to null are
      // removed, others are kept.
      a.access.merge_patch(b["access"]);
    }
    if (b.contains("subscription")) {
      // The subscription is rebuilt from the given value at the simulated time, not patched.
      a.subscription = makeSubscription(b["subscription"], state.now());
    }
    a.emailVerified = b.value("emailVerified", a.emailVerified);
    a.displayName = b.value("displayName", a.displayName);
    a.accountStatus = b.value("accountStatus", a.accountStatus);
    return json{{"access", a.access},
                {"subscription", a.subscription},
                {"emailVerified", a.emailVerified},
                {"accountStatus", a.accountStatus}};
  });
  add("POST", R"(/devices/([^/]+))", [&state](const json& b, const std::smatch& m) {
    Device* d = state.device(m[1].str());
    if (d == nullptr) throw BadRequest("no such device");
    // Without a status the current one is checked, so only ACTIVE and REVOKED can be set.
    const std::string status = b.value("status", d->status);
    if (status != "ACTIVE" && status != "REVOKED") throw BadRequest("status: ACTIVE or REVOKED");
    d->status = status;
    return deviceJson(*d);
  });
  add("POST", R"(/devices/([^/]+)/delete)", [&state](const json&, const std::smatch& m) {
    if (std::erase_if(state.devices, [&](auto& d) { return d.id == m[1].str(); }) == 0) {
      throw BadRequest("no such device");
    }
    return json::object();
  });
  add("POST", R"(/sessions/([^/]+)/end)", [&state](const json&, const std::smatch& m) {
    auto it = std::find_if(state.sessions.begin(), state.sessions.end(),
                           [&](auto& s) { return s.id == m[1].str(); });
    if (it == state.sessions.end()) throw BadRequest("no such session");
    // Existence is checked first so an unknown session gives 400 before endSession is called.
    state.endSession(it->id);
    return json::object();
  });
  add("POST", "/faults/revoke-device", [&state](const json& b, const std::smatch&) {
    Device* d = state.device(b.value("deviceId", ""));
    if (d == nullptr) throw BadRequest("no such device");
    d->status = "REVOKED";
    return deviceJson(*d);
  });
  add("POST", "/faults/access", [&state](const json& b, const std::smatch&) {
    Account& a = accountNamed(state, b);
    // allowed defaults to false, so a body with only an email denies access.
    a.access["allowed"] = b.value("allowed", false);
    // A given denialCode is stored; without one the old code is removed only when access is
    // allowed, so denying again keeps an earlier code.
    if (b.contains("denialCode")) {
      a.access["denialCode"] = b["denialCode"];
    } else if (a.access["allowed"] == true) {
      a.access.erase("denialCode");
    }
    return a.access;
  });
  add("POST", "/faults/revoke-refresh-tokens", [&state](const json& b, const std::smatch&) {
    // With an email only that account's tokens are revoked; without one every token is.
    const Account* only = b.contains("email") ? &accountNamed(state, b) : nullptr;
    int revoked = 0;
    for (auto& [token, refresh] : state.refreshTokens) {
      auto s = std::find_if(state.sessions.begin(), state.sessions.end(),
                            [&](auto& x) { return x.id == refresh.sessionId; });
      // A token whose session no longer exists counts only when no email was given.
      const bool mine = only == nullptr || (s != state.sessions.end() && s->accountId == only->id);
      if (!refresh.revoked && mine) {
        refresh.revoked = true;
        // Counts only tokens newly revoked here, so a second identical call reports 0.
        ++revoked;
      }
    }
    return json{{"revoked", revoked}};
  });
  add("POST", "/faults/rate-limit", [&state](const json& b, const std::smatch&) {
    state.faults.rateLimitedLogins = countOf(b, 1);
    return json::object();
  });
  add("POST", "/faults/password-grant", [&state](const json& b, const std::smatch&) {
    // enabled defaults to true, so an empty body turns the password grant back on.
    state.faults.passwordGrantDisabled = !b.value("enabled", true);
    return json::object();
  });
  add("POST", "/faults/clear", [&state](const json&, const std::smatch&) {
    // Clears every fault kind at once, including auto-login and the identity and discovery
    // patches, which live in the same fault record.
    state.faults = {};
    return json::object();
  });
  add("POST", "/identity/auto-login", [&state](const json& b, const std::smatch&) {
    state.faults.autoLoginEmail = b.value("email", "");
    state.faults.autoLoginError = b.value("error", "");
    // The settings are stored first; with a non-empty email the account must then exist, or the
    // request answers 400.
    if (!state.faults.autoLoginEmail.empty()) accountNamed(state, b);
    return json::object();
  });
  add("POST", "/faults/id-token", [&state](const json& b, const std::smatch&) {
    const int count = countOf(b, 1);
    // Only one ID-token fault is held: it is reset first, and a count of 0 leaves none.
    state.faults.idToken.reset();
    if (count == 0) return json::object();
    IdTokenFault f;
    f.remaining = count;
    f.set = b.value("set", json::object());
    f.shift = b.value("shift", json::object());
    for (const auto& [name, seconds] : f.shift.items()) {
      // Each shift value must be a whole number of seconds; a fractional or text value is a 400.
      if (!seconds.is_number_integer()) throw BadRequest("shift takes whole seconds");
    }
    f.remove = b.value("remove", std::vector<std::string>{});
    f.foreignKey = b.value("foreignKey", false);
    f.kid = b.value("kid", "");
    if (!f.set.is_object() || !f.shift.is_object()) throw BadRequest("set and shift: objects");
    state.faults.idToken = f;
    return json::object();
  });
  add("POST", "/identity/rotate-key", [&sim](const json&, const std::smatch&) {
    sim.signer().rotate();
    // The reply lists the key ids oldest first, the last being the one that now signs.
    return json{{"kids", sim.signer().kids()}};
  });
  add("POST", "/identity/drop-old-keys", [&sim](const json&, const std::smatch&) {
    sim.signer().dropOldKeys();
    return json{{"kids", sim.signer().kids()}};
  });
  add("POST", "/identity/override", [&state](const json& b, const std::smatch&) {
    for (const auto& [name, patch] : {std::pair{"identity", &state.faults.identityPatch},
                                      std::pair{"discovery", &state.faults.discoveryPatch}}) {
      if (!b.contains(name)) continue;
      // Each present patch replaces the stored one whole; null is accepted and stored, and an
      // absent key keeps the old patch.
      if (!b[name].is_object() && !b[name].is_null()) throw BadRequest("a patch is an object");
      *patch = b[name];
    }
    return json{{"identity", state.faults.identityPatch},
                {"discovery", state.faults.discoveryPatch}};
  });
  add("POST", "/sessions", [&state, &sim](const json& b, const std::smatch&) {
    // Signs the account in directly with the given scope, defaulting to "openid profile email",
    // and answers what grantTokens returns.
    return grantTokens(state, sim.signer(), accountNamed(state, b), "",
                       b.value("scope", "openid profile email"));
  });
}

}  // namespace vz::sim
